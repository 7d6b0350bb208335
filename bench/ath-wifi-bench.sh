#!/bin/bash
# Atheros Wi-Fi benchmark (run by hand, not in CI):
#
#   bench/ath-wifi-bench.sh [FRAMES] [NETWORK] [BUILD_DIR]
#
# Runs AthWifiBench, the AthWifiDxe image on the boot-service emulator
# against the chip model and an access point on the emulated air (the
# end-to-end fixture of its connection tests).  It times the bind (image
# loaded, ConnectController: boot loader, firmware download, HTC and WMI
# set-up, UNDI start), joins NETWORK ("wpa2", the default: WPA2-PSK with
# CCMP, or "open"), then times FRAMES frames (default 10000) out through
# UNDI TRANSMIT and FRAMES frames in through UNDI RECEIVE, each frame
# followed by 20 ms of virtual time.  Prints the wall times, the number of
# the firmware's stream messages, the pool blocks in use before and after
# the transfer and the peak resident memory during it.
set -eu

FRAMES=${1:-10000}
NETWORK=${2:-wpa2}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${3:-$ROOT/build/plain-x64}
BENCH=$BUILD/Wifi/AthWifiDxe/Test/AthWifiBench
IMAGE=$BUILD/Wifi/AthWifiDxe/AthWifiDxe.so

case "$NETWORK" in
  wpa2|open) ;;
  *) echo "NETWORK is wpa2 or open"; exit 2 ;;
esac
case "$FRAMES" in
  ''|*[!0-9]*) echo "FRAMES is a number"; exit 2 ;;
esac
for f in "$BENCH" "$IMAGE"; do
  [ -f "$f" ] || { echo "missing $f (run make build SANITIZE=0 TREES=x64 first)"; exit 2; }
done

LOG=$(mktemp "${TMPDIR:-/tmp}/ath-wifi-bench-XXXXXX")
trap 'rm -f "$LOG"' EXIT INT TERM

echo "Binding, joining ($NETWORK) and moving $FRAMES frames each way ..."
if ! FW_MODULE_AthWifiDxe=$IMAGE ATH_BENCH_FRAMES=$FRAMES ATH_BENCH_NETWORK=$NETWORK \
     "$BENCH" --gtest_brief=1 > "$LOG" 2>&1; then
  tail -40 "$LOG"
  echo "the benchmark failed"
  exit 1
fi
echo
sed -n 's/^ath-bench: //p' "$LOG"
echo "machine load:         $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
