#!/bin/bash
# Intel Wi-Fi benchmark (run by hand, not in CI):
#
#   bench/intel-wifi-bench.sh [ROUNDS] [NETWORK] [BUILD_DIR]
#
# Runs IntelWifiBench, the IntelWifiFirmwareDxe and IntelWifiDxe images on
# the boot-service emulator against the 8265 chip model and an access point
# on the emulated air (the end-to-end fixture of the connection tests).  It
# loads the transport module once, then ROUNDS times (default 5) takes the
# driver from nothing to connected and back: load and bind (INIT image, NVM
# and calibration, runtime image, UNDI start), scan, join NETWORK ("wpa2",
# the default: WPA2-PSK with CCMP, or "open"), stop and unload.  Prints each
# phase's wall time (minimum, median and maximum over the rounds) and the
# virtual time from load to connected.
set -eu

ROUNDS=${1:-5}
NETWORK=${2:-wpa2}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${3:-$ROOT/build/plain-x64}
BENCH=$BUILD/Wifi/IntelWifiDxe/Test/IntelWifiBench
DRIVER=$BUILD/Wifi/IntelWifiDxe/IntelWifiDxe.so
TRANSPORT=$BUILD/Wifi/IntelWifiFirmwareDxe/IntelWifiFirmwareDxe.so

case "$NETWORK" in
  wpa2|open) ;;
  *) echo "NETWORK is wpa2 or open"; exit 2 ;;
esac
case "$ROUNDS" in
  ''|*[!0-9]*|0) echo "ROUNDS is a number above 0"; exit 2 ;;
esac
for f in "$BENCH" "$DRIVER" "$TRANSPORT"; do
  [ -f "$f" ] || { echo "missing $f (run make build SANITIZE=0 TREES=x64 first)"; exit 2; }
done

LOG=$(mktemp "${TMPDIR:-/tmp}/intel-wifi-bench-XXXXXX")
trap 'rm -f "$LOG"' EXIT INT TERM

echo "Loading, binding, scanning and joining ($NETWORK), $ROUNDS rounds ..."
if ! FW_MODULE_IntelWifiDxe=$DRIVER FW_MODULE_IntelWifiFirmwareDxe=$TRANSPORT IWL_BENCH_ROUNDS=$ROUNDS \
     IWL_BENCH_NETWORK=$NETWORK "$BENCH" --gtest_brief=1 > "$LOG" 2>&1; then
  tail -40 "$LOG"
  echo "the benchmark failed"
  exit 1
fi
echo
sed -n 's/^iwl-bench: //p' "$LOG"
echo "machine load:         $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
