#!/bin/bash
# Pre-memory sequence benchmark (run by hand, not in CI):
#
#   bench/pre-memory-bench.sh [BOOTS] [BUILD_DIR]
#
# Runs PreMemSequenceBench, the i686 pre-memory stack on the PEI core
# emulator (through qemu's user-mode emulator, as the i686 tests run): the
# settings store, the platform policy module and the silicon module
# dispatched on the H desktop with an x16 Gen3 card in the first PEG slot,
# whose port is set to search for the best Gen3 preset per lane over the
# 9-preset list with the receiver voltage check, on every boot.  BOOTS boots
# (default 10), each on a fresh machine.  Prints the wall time per boot,
# the virtual time one boot takes, the presets PEG_LINK_HOB holds and the
# peak resident memory of the whole process (the emulator included).
set -eu

BOOTS=${1:-10}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${2:-$ROOT/build/plain-ia32}
BENCH=$BUILD/Silicon/SiliconInitPreMemPei/Test/PreMemSequenceBench

case "$BOOTS" in
  ''|*[!0-9]*) echo "BOOTS is a number"; exit 2 ;;
esac
. "$ROOT/bench/ia32-images.sh"
use_ia32_images "$BUILD" "$BENCH" SettingsStorePei=Platform/SettingsStorePei PlatformPolicyPreMemPei=Platform/PlatformPolicyPreMemPei \
  SiliconInitPreMemPei=Silicon/SiliconInitPreMemPei

LOG=$(mktemp "${TMPDIR:-/tmp}/pre-memory-bench-XXXXXX")
trap 'rm -f "$LOG"' EXIT INT TERM

echo "Booting the H desktop's pre-memory stack $BOOTS times ..."
if ! PREMEM_BENCH_BOOTS=$BOOTS sh "$ROOT/tools/run-ia32.sh" "$BENCH" > "$LOG" 2>&1; then
  tail -40 "$LOG"
  echo "the benchmark failed"
  exit 1
fi
echo
sed -n 's/^premem-bench: //p' "$LOG"
echo "machine load:         $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
