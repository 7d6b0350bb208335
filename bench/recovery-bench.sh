#!/bin/bash
# Recovery benchmark (run by hand, not in CI):
#
#   bench/recovery-bench.sh [IMAGE_MB] [BUILD_DIR]
#
# Makes a recovery image of IMAGE_MB megabytes (default 300: a base-OS zip
# holding the test boot loader and an installer payload of random bytes, and
# two small driver packages), recovers it through the runner (--fixtures),
# and does the same work with standard tools against the same loopback
# recovery web service, two ways:
#   streaming   curl ... | tee >(sha256sum) | bsdtar -x for every file: the
#               floor a user compares with (the ratio's baseline)
#   sequential  curl to a file, then sha256sum, then unzip
# Prints the wall times, the runner's ratio to each and the runner's peak
# resident memory.  The runner's time includes all of its set-up (keys,
# certificates, the service started); the baselines' service is started
# before their clock runs.
#
# Targets: ratio to streaming <= 1.0 at 300 MB and <= 1.3 at 50 MB; runner
# peak resident memory < 64 MB whatever IMAGE_MB.
set -eu

MB=${1:-300}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${2:-$ROOT/build/plain-x64}
RUNNER=$BUILD/Emulator/Runner/FirmwareRunner
LOADER=$BUILD/Emulator/BootLoader/TestBootLoader.efi
SERVICE=$ROOT/Emulator/WebService/recovery_web_service.py
HOST=recovery-service.example
PYTHON=python3
[ -x /usr/bin/python3 ] && PYTHON=/usr/bin/python3

for f in "$RUNNER" "$LOADER"; do
  [ -f "$f" ] || { echo "missing $f (run make build SANITIZE=0 TREES=x64 first)"; exit 2; }
done
for tool in curl sha256sum base64 unzip bsdtar zip openssl "$PYTHON" /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "missing $tool (Debian: apt-get install time curl unzip libarchive-tools zip openssl python3)"; exit 2; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/recovery-bench-XXXXXX")
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

now() { date +%s.%N; }

echo "Making a ${MB} MB recovery image in $WORK ..."
FIX=$WORK/fixtures
sh "$ROOT/Emulator/Runner/make-fixtures.sh" "$FIX" "$LOADER" "$MB" "$HOST"

#
# The runner: the whole recovery (connect, reply, download, SHA-256,
# unpack, boot loader).
#
echo "Recovering through the runner ..."
start=$(now)
if ! /usr/bin/time -v -o "$WORK/time.txt" "$RUNNER" --fixtures "$FIX" > "$WORK/runner.log" 2>&1; then
  tail -30 "$WORK/runner.log"
  echo "the runner's recovery failed"
  exit 1
fi
runner_s=$(awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.3f", a - b }')
tail -n 1 "$WORK/runner.log" | grep -q "Test boot loader running:" || { tail -30 "$WORK/runner.log"; echo "no boot loader ran"; exit 1; }
# /usr/bin/time reports the largest process the runner waited for (the
# runner or its loopback service); the runner prints its own peak.
rss_kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
own=$(sed -n 's/.*peak resident memory \([0-9]*\) MB.*/\1/p' "$WORK/runner.log")

#
# The baselines: the same loopback service program, standard tools.
#
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$HOST" -addext "subjectAltName=DNS:$HOST" \
  -keyout "$WORK/server.key" -out "$WORK/server.pem" >/dev/null 2>&1
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/reply.key" >/dev/null 2>&1
# The reply's signature made ahead, as the runner makes it ahead in-process:
# neither side starts the openssl command while its clock runs.
sha() { sha256sum "$1" | cut -c1-64; }
printf '%s\t%s\t%s\t{v1}%s\n' "$WORK/reply.key" "$(sha "$WORK/reply.key")" "$(sha "$FIX/reply.json")" \
  "$(openssl dgst -sha256 -sign "$WORK/reply.key" "$FIX/reply.json" | base64 -w0)" > "$WORK/presigned.txt"
"$PYTHON" "$SERVICE" --cert "$WORK/server.pem" --key "$WORK/server.key" --reply "$FIX/reply.json" \
  --sign-key "$WORK/reply.key" --presigned "$WORK/presigned.txt" --fixtures "$FIX/files" --log "$WORK/service.log" \
  --lifetime 3600 > "$WORK/port" &
SERVER_PID=$!
for _ in $(seq 100); do
  grep -q PORT "$WORK/port" 2>/dev/null && break
  sleep 0.1
done
PORT=$(sed -n 's/PORT //p' "$WORK/port")
[ -n "$PORT" ] || { echo "the service did not start"; exit 1; }
CURL="curl -sSf --cacert $WORK/server.pem --resolve $HOST:$PORT:127.0.0.1"
NAMES="drivers-wlan.zip drivers-audio.zip baseos-x64.zip"

echo "Baseline, streaming: curl | tee >(sha256sum) | bsdtar -x against the same service ..."
rm -rf "$WORK/out" && mkdir -p "$WORK/out"
mkfifo "$WORK/digest"
start=$(now)
$CURL -o "$WORK/reply.json" "https://$HOST:$PORT/v2/osri/fmoinfo/BENCH?idtype=vorlid"
for name in $NAMES; do
  # tee >(sha256sum), with a named pipe so the digest can be waited for.
  sha256sum < "$WORK/digest" > "$WORK/$name.sum" &
  digest=$!
  $CURL "https://$HOST:$PORT/files/$name" | tee "$WORK/digest" | bsdtar -x -f - -C "$WORK/out"
  wait $digest
done
stream_s=$(awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.3f", a - b }')
for name in $NAMES; do
  [ "$(cut -c1-64 "$WORK/$name.sum")" = "$(sha256sum "$FIX/files/$name" | cut -c1-64)" ] || {
    echo "streaming baseline: $name does not match"; exit 1; }
done

echo "Baseline, sequential: curl, then sha256sum, then unzip ..."
rm -rf "$WORK/out" "$WORK/dl" && mkdir -p "$WORK/out" "$WORK/dl"
start=$(now)
$CURL -o "$WORK/dl/reply.json" "https://$HOST:$PORT/v2/osri/fmoinfo/BENCH?idtype=vorlid"
for name in $NAMES; do
  $CURL -o "$WORK/dl/$name" "https://$HOST:$PORT/files/$name"
  want=$(sha256sum "$FIX/files/$name" | cut -c1-64)
  echo "$want  $WORK/dl/$name" | sha256sum -c --quiet -
  unzip -q -o "$WORK/dl/$name" -d "$WORK/out"
  rm -f "$WORK/dl/$name"
done
seq_s=$(awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.3f", a - b }')

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo
echo "image:                ${MB} MB payload ($(stat -c %s "$FIX/files/baseos-x64.zip") bytes of base-OS zip)"
printf 'runner:               %.2f s wall (the whole recovery, its set-up included)\n' "$runner_s"
printf 'streaming baseline:   %.2f s wall (curl | tee >(sha256sum) | bsdtar -x)\n' "$stream_s"
printf 'sequential baseline:  %.2f s wall (curl, sha256sum, unzip)\n' "$seq_s"
echo "ratio to streaming:   $(ratio "$runner_s" "$stream_s") (target <= 1.0 at 300 MB, <= 1.3 at 50 MB)"
echo "ratio to sequential:  $(ratio "$runner_s" "$seq_s")"
echo "runner peak memory:   ${own:-?} MB resident (target < 64 MB); /usr/bin/time -v: $((rss_kb / 1024)) MB (largest of the runner and its service)"
