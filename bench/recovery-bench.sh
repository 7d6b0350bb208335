#!/bin/sh
# Recovery benchmark (run by hand, not in CI):
#
#   bench/recovery-bench.sh [IMAGE_MB] [BUILD_DIR]
#
# Makes a recovery image of IMAGE_MB megabytes (default 300: a base-OS zip
# holding the test boot loader and an installer payload of random bytes, and
# two small driver packages), recovers it through the runner (--fixtures),
# and does the same work with standard tools against the same loopback
# recovery web service: curl for the reply and every file, sha256sum of
# every file, unzip of the archives.  Prints both wall times, their ratio and
# the runner's peak resident memory (/usr/bin/time -v).
#
# Targets: ratio <= 1.5, runner peak RSS < 256 MB whatever IMAGE_MB.
set -eu

MB=${1:-300}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${2:-$ROOT/build/x64}
RUNNER=$BUILD/Emulator/Runner/FirmwareRunner
LOADER=$BUILD/Emulator/BootLoader/TestBootLoader.efi
SERVICE=$ROOT/Emulator/WebService/recovery_web_service.py
HOST=recovery-service.example

for f in "$RUNNER" "$LOADER"; do
  [ -f "$f" ] || { echo "missing $f (run make build first)"; exit 2; }
done
for tool in curl sha256sum unzip zip openssl python3 /usr/bin/time; do
  command -v "$tool" >/dev/null 2>&1 || { echo "missing $tool (Debian: apt-get install time curl unzip zip openssl python3)"; exit 2; }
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
# The baseline: the same loopback service program, curl + sha256sum + unzip.
#
openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$HOST" -addext "subjectAltName=DNS:$HOST" \
  -keyout "$WORK/server.key" -out "$WORK/server.pem" >/dev/null 2>&1
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$WORK/reply.key" >/dev/null 2>&1
python3 "$SERVICE" --cert "$WORK/server.pem" --key "$WORK/server.key" --reply "$FIX/reply.json" \
  --sign-key "$WORK/reply.key" --fixtures "$FIX/files" --log "$WORK/service.log" --lifetime 3600 > "$WORK/port" &
SERVER_PID=$!
for _ in $(seq 50); do
  grep -q PORT "$WORK/port" 2>/dev/null && break
  sleep 0.1
done
PORT=$(sed -n 's/PORT //p' "$WORK/port")
[ -n "$PORT" ] || { echo "the service did not start"; exit 1; }
CURL="curl -sSf --cacert $WORK/server.pem --resolve $HOST:$PORT:127.0.0.1"

echo "Baseline: curl + sha256sum + unzip against the same service ..."
mkdir -p "$WORK/dl" "$WORK/out"
start=$(now)
$CURL -o "$WORK/dl/reply.json" "https://$HOST:$PORT/v2/osri/fmoinfo/BENCH?idtype=vorlid"
for name in drivers-wlan.zip drivers-audio.zip baseos-x64.zip; do
  $CURL -o "$WORK/dl/$name" "https://$HOST:$PORT/files/$name"
  want=$(sha256sum "$FIX/files/$name" | cut -c1-64)
  echo "$want  $WORK/dl/$name" | sha256sum -c --quiet -
  unzip -q -o "$WORK/dl/$name" -d "$WORK/out"
  rm -f "$WORK/dl/$name"
done
base_s=$(awk -v a="$(now)" -v b="$start" 'BEGIN { printf "%.3f", a - b }')

ratio=$(awk -v a="$runner_s" -v b="$base_s" 'BEGIN { printf "%.2f", a / b }')
echo
echo "image:          ${MB} MB payload ($(stat -c %s "$FIX/files/baseos-x64.zip") bytes of base-OS zip)"
printf 'runner:         %.2f s wall (the whole recovery, its set-up included)\n' "$runner_s"
printf 'baseline:       %.2f s wall (curl + sha256sum + unzip)\n' "$base_s"
echo "ratio:          $ratio (target <= 1.5)"
echo "runner peak RSS: ${own:-?} MB (target < 256 MB); /usr/bin/time -v: $((rss_kb / 1024)) MB (largest of the runner and its service)"
