/** @file
  The loopback recovery web service for tests and the runner, and the test
  PKI it needs: a CA and a server certificate for the service host, and the
  two RSA-2048 key pairs that sign the service's replies and override URLs.
  The key pairs are made once per build tree (make-test-keys.sh) and copied;
  the certificates are made in-process with the OpenSSL library; all of it
  in a private temporary folder.
**/
#ifndef EMULATOR_RECOVERY_WEB_SERVICE_H_
#define EMULATOR_RECOVERY_WEB_SERVICE_H_

#include <string>
#include <vector>

namespace Emulator {

// Runs a command line through the shell; throws when it fails.
std::string RunCommand (const std::string &Command);
std::string ReadFileText (const std::string &Path);
void        WriteFileText (const std::string &Path, const std::string &Text);

class TestPki {
public:
  explicit TestPki (const std::string &ServiceHost);
  ~TestPki ();
  TestPki (const TestPki &) = delete;
  TestPki &operator= (const TestPki &) = delete;

  const std::string &Dir () const { return Dir_; }
  std::string CaCert () const { return Dir_ + "/ca.pem"; }
  std::string ServerCert () const { return Dir_ + "/server.pem"; }
  std::string ServerKey () const { return Dir_ + "/server.key"; }
  // Key pair that signs the service's replies (SERVICE_REPLY_KEY_FILE).
  std::string ReplyKey () const { return Dir_ + "/reply.key"; }
  std::string ReplyPublicPem () const { return ReadFileText (Dir_ + "/reply.pub"); }
  // Key pair that signs override URLs (RECOVERY_SIGNING_KEY_FILE).
  std::string UrlKey () const { return Dir_ + "/url.key"; }
  std::string UrlPublicPem () const { return ReadFileText (Dir_ + "/url.pub"); }
  // A third key pair that signs nothing the firmware trusts.
  std::string OtherKey () const { return Dir_ + "/other.key"; }

  // Raw RSA-2048 PKCS #1 v1.5 SHA-256 signature of Data with a private key.
  std::string SignRaw (const std::string &KeyPath, const std::string &Data) const;
  // The same, Base64 encoded.
  std::string SignBase64 (const std::string &KeyPath, const std::string &Data) const;

private:
  std::string Dir_;
};

struct WebServiceOptions {
  std::string Reply;               // reply body file
  std::string SignKey;             // private key that signs replies
  std::string Fixtures;            // folder served under /files/
  std::string SignatureHeader = "X-Recovery-Signature";
  double      LifetimeSeconds = 120;
};

class RecoveryWebService {
public:
  RecoveryWebService (const TestPki &Pki, const WebServiceOptions &Options);
  ~RecoveryWebService ();
  RecoveryWebService (const RecoveryWebService &) = delete;
  RecoveryWebService &operator= (const RecoveryWebService &) = delete;

  int Port () const { return Port_; }
  // "127.0.0.1:<port>": where the emulator's download service connects.
  std::string Address () const;
  // Replaces the fault switches (a JSON object); request counters restart.
  void SetControl (const std::string &Json);
  // Request lines the service received ("GET <path> <status>"), API key redacted.
  std::vector<std::string> Requests () const;
  // Signs Body with the private key at KeyPath here, in-process, and hands
  // the signature to the service, which then sends it with that body
  // (signed by that key) instead of signing it itself.
  void Presign (const std::string &KeyPath, const std::string &Body);
  void Stop ();

private:
  const TestPki *Pki_;
  std::string Dir_;
  int         Pid_  = -1;
  int         Port_ = 0;
};

}  // namespace Emulator

#endif
