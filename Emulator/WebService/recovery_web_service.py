#!/usr/bin/env python3
"""Recovery-information web service for tests and the runner.

Serves HTTPS on 127.0.0.1 only:
  GET /v2/osri/fmoinfo/<serial tag>?...   the recovery-information reply, signed
  GET /files/<name>                      a file of the fixture folder

The reply's signature goes in the response header named by --signature-header
as "{v1}" followed by the Base64 of an RSA-2048 PKCS #1 v1.5 SHA-256 signature
made with the `openssl` command-line tool.  A signature the caller made ahead
of time is used instead when --presigned names a file holding it: one line
per signature, "<key path>", "<SHA-256 of the key file>", "<SHA-256 of the
body>" and "<signature text>" separated by tabs, used only when the first
three match.

Fault switches are read from the JSON control file (--control) on every
request; writing a new control file resets the request counters:
  fail_first   answer the first n requests with fail_status (default 503)
  not_found    answer every request with 404
  drop_first   drop the connection in the middle of the body, first n requests
  reply        path of the reply body (default --reply)
  sign_key     private key that signs the reply (default --sign-key)
  signature    header text sent instead of the computed one
  flip_body_bit  index of a body bit flipped after signing
  pause_ms     pause between 64 KB pieces of a file's body (a slow link)

Every request line is appended to --log with the API key redacted, together
with the status of its answer, before the answer is sent.  The
server stops by itself after --lifetime seconds or when its parent exits.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import re
import ssl
import subprocess
import sys
import threading
import time


def redact(path):
    return re.sub(r'(apikey=)[^&]*', r'\1REDACTED', path, flags=re.IGNORECASE)


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.control_text = None
        self.control = {}
        self.count = 0
        self.signatures = {}

    def next_request(self):
        with self.lock:
            text = ''
            stamp = None
            if self.args.control and os.path.exists(self.args.control):
                with open(self.args.control) as f:
                    st = os.fstat(f.fileno())
                    text = f.read()
                # The text is part of the stamp: a new control file may get
                # the inode of an old one within one tick of a coarse clock.
                stamp = (st.st_ino, st.st_mtime_ns, st.st_ctime_ns, text)
            if stamp != self.control_text:
                self.control_text = stamp
                try:
                    self.control = json.loads(text) if text.strip() else {}
                except ValueError:
                    self.control = {}
                self.count = 0
            self.count += 1
            return self.count, dict(self.control)

    def presigned(self, key, digest):
        path = self.args.presigned
        if not path or not os.path.exists(path):
            return None
        try:
            with open(key, 'rb') as f:
                key_digest = hashlib.sha256(f.read()).hexdigest()
        except OSError:
            return None
        with open(path) as f:
            for line in f:
                fields = line.rstrip('\n').split('\t')
                if len(fields) == 4 and fields[:3] == [key, key_digest, digest]:
                    return fields[3]
        return None

    def sign(self, key, body):
        digest = hashlib.sha256(body).hexdigest()
        cache_key = (key, digest)
        with self.lock:
            if cache_key in self.signatures:
                return self.signatures[cache_key]
        text = self.presigned(key, digest)
        if text is None:
            result = subprocess.run(['openssl', 'dgst', '-sha256', '-sign', key],
                                    input=body, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
            text = '{v1}' + base64.b64encode(result.stdout).decode('ascii')
        with self.lock:
            self.signatures[cache_key] = text
        return text


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    server_version = 'RecoveryWebService/1.0'

    def log_message(self, fmt, *args):
        pass

    def record(self, status):
        state = self.server.state
        if state.args.log:
            with state.lock, open(state.args.log, 'a') as f:
                f.write('%s %s %d\n' % (self.command, redact(self.path), status))

    # Every answer is logged before its first byte goes out: a client that
    # has seen the answer (or has given up on it half-way) always finds its
    # request in the log.
    def send_plain(self, status, text=b''):
        self.record(status)
        self.send_response(status)
        self.send_header('Content-Length', str(len(text)))
        self.send_header('Connection', 'close')
        self.end_headers()
        self.wfile.write(text)

    def send_body(self, body, headers, drop, pause=0.0):
        """Sends body: bytes, or an open file read piece by piece (a large
        image is never held in memory)."""
        size = len(body) if isinstance(body, bytes) else os.fstat(body.fileno()).st_size
        self.record(-200 if drop else 200)
        self.send_response(200)
        self.send_header('Content-Length', str(size))
        self.send_header('Connection', 'close')
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        left = size // 2 if drop else size
        if isinstance(body, bytes):
            self.wfile.write(body[:left])
        else:
            while left > 0:
                piece = body.read(min(left, 65536 if pause else 1 << 20))
                if not piece:
                    break
                self.wfile.write(piece)
                left -= len(piece)
                if pause and left > 0:
                    self.wfile.flush()
                    time.sleep(pause)
        if drop:
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass

    def do_GET(self):
        state = self.server.state
        args = state.args
        count, control = state.next_request()
        if control.get('not_found'):
            return self.send_plain(404)
        if count <= int(control.get('fail_first', 0)):
            return self.send_plain(int(control.get('fail_status', 503)))
        drop = count <= int(control.get('drop_first', 0))

        path = self.path.split('?', 1)[0]
        if path.startswith('/v2/osri/fmoinfo/') and len(path) > len('/v2/osri/fmoinfo/'):
            reply = control.get('reply', args.reply)
            if not reply or not os.path.isfile(reply):
                return self.send_plain(404)
            with open(reply, 'rb') as f:
                body = f.read()
            if 'signature' in control:
                signature = control['signature']
            else:
                signature = state.sign(control.get('sign_key', args.sign_key), body)
            flip = control.get('flip_body_bit')
            if flip is not None and 0 <= int(flip) < len(body) * 8:
                data = bytearray(body)
                data[int(flip) // 8] ^= 1 << (int(flip) % 8)
                body = bytes(data)
            return self.send_body(body, [('Content-Type', 'application/json'),
                                         (args.signature_header, signature)], drop)

        if path.startswith('/files/') and args.fixtures:
            root = os.path.realpath(args.fixtures)
            name = os.path.realpath(os.path.join(root, path[len('/files/'):]))
            if not name.startswith(root + os.sep) or not os.path.isfile(name):
                return self.send_plain(404)
            with open(name, 'rb') as f:
                return self.send_body(f, [('Content-Type', 'application/octet-stream')], drop,
                                      float(control.get('pause_ms', 0)) / 1000.0)

        return self.send_plain(404)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--port', type=int, default=0)
    parser.add_argument('--cert', required=True)
    parser.add_argument('--key', required=True)
    parser.add_argument('--reply')
    parser.add_argument('--sign-key')
    parser.add_argument('--presigned')
    parser.add_argument('--fixtures')
    parser.add_argument('--control')
    parser.add_argument('--log')
    parser.add_argument('--signature-header', default='X-Recovery-Signature')
    parser.add_argument('--lifetime', type=float, default=300.0)
    args = parser.parse_args()

    server = Server(('127.0.0.1', args.port), Handler)
    server.state = State(args)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)

    parent = os.getppid()
    deadline = time.monotonic() + args.lifetime

    def watchdog():
        while time.monotonic() < deadline and os.getppid() == parent:
            time.sleep(0.2)
        server.shutdown()

    threading.Thread(target=watchdog, daemon=True).start()
    sys.stdout.write('PORT %d\n' % server.server_address[1])
    sys.stdout.flush()
    server.serve_forever(poll_interval=0.1)


if __name__ == '__main__':
    main()
