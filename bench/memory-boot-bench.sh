#!/bin/bash
# Memory-initialisation boot benchmark (run by hand, not in CI):
#
#   bench/memory-boot-bench.sh [BUILD_DIR] [CPU]
#
# Runs the whole-boot cases of MemoryInitBootTypeTest (the i686 memory-init
# test program, through qemu's user-mode emulator as the i686 tests run),
# one process per DRAM type of the laptop: soldered LPDDR3, two DDR3L
# SO-DIMMs, one DDR4 SO-DIMM a channel, each pinned to one core (CPU, default
# 0).  Each process trains its memory in one cold boot with hidden command
# eyes, then boots the same machine fast after a power cycle, warm, from S3
# and cold again twice.  Prints per DRAM type the cold boot's wall time and
# controller accesses, the fast boot's and their ratio to the cold boot's,
# and the process's peak resident memory (the emulator included).
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/plain-ia32}
CPU=${2:-0}
BENCH=$BUILD/Silicon/SiliconInitPreMemPei/MemoryInit/Test/MemoryInitBootTypeTest

case "$CPU" in
  ''|*[!0-9]*) echo "CPU is a core number"; exit 2 ;;
esac
. "$ROOT/bench/ia32-images.sh"
use_ia32_images "$BUILD" "$BENCH" SettingsStorePei=Platform/SettingsStorePei PlatformPolicyPreMemPei=Platform/PlatformPolicyPreMemPei \
  SiliconInitPreMemPei=Silicon/SiliconInitPreMemPei
command -v taskset >/dev/null 2>&1 || { echo "missing taskset (Debian: apt-get install util-linux)"; exit 2; }

LOG=$(mktemp "${TMPDIR:-/tmp}/memory-boot-bench-XXXXXX")
trap 'rm -f "$LOG"' EXIT INT TERM

for fixture in SolderedLpddr3 TwoDdr3lSoDimms Ddr4SoDimmInEachChannel; do
  echo "Booting $fixture on core $CPU: cold, fast, warm, S3, two cold retrains ..."
  if ! taskset -c "$CPU" sh "$ROOT/tools/run-ia32.sh" "$BENCH" --gtest_filter="MemoryInitWholeBoot.$fixture" > "$LOG" 2>&1 ||
     ! grep -q '^\[  PASSED  \] 1 test' "$LOG"; then
    tail -40 "$LOG"
    echo "the benchmark failed"
    exit 1
  fi
  sed -n 's/^memory-boot-bench: //p' "$LOG"
done
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
