#!/bin/bash
# Whole pre-EFI phase benchmark (run by hand, not in CI):
#
#   bench/pre-efi-bench.sh [BUILD_DIR]
#
# Runs PeiPlatformBench, the i686 pre-EFI platform (through qemu's user-mode
# emulator, as the i686 tests run), four boots: on the laptop (PCH-LP) and
# on the desktop (PCH-H), each with DDR4, a cold boot from the flash (the
# resets the firmware asks for on the way included) and then an S3 resume of
# the same machine.  Each machine runs in its own process.  Prints per boot
# the wall time, the virtual time, the resets, the emulated register
# accesses and the peak resident memory of the process (the emulator
# included) after that boot.  bench/platform-boot-bench.sh times the
# laptop's boots through the runners instead.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build/plain-ia32}
BENCH=$BUILD/Emulator/Scenario/Test/PeiPlatformBench

. "$ROOT/bench/ia32-images.sh"
use_ia32_images "$BUILD" "$BENCH" SettingsStorePei=Platform/SettingsStorePei PlatformPolicyPreMemPei=Platform/PlatformPolicyPreMemPei \
  SiliconInitPreMemPei=Silicon/SiliconInitPreMemPei PlatformPolicyPostMemPei=Platform/PlatformPolicyPostMemPei \
  SiliconInitPostMemPei=Silicon/SiliconInitPostMemPei

LOG=$(mktemp "${TMPDIR:-/tmp}/pre-efi-bench-XXXXXX")
trap 'rm -f "$LOG"' EXIT INT TERM

for machine in laptop desktop; do
  echo "Booting the $machine cold, then resuming it from S3 ..."
  if ! sh "$ROOT/tools/run-ia32.sh" "$BENCH" "$machine" > "$LOG" 2>&1; then
    tail -40 "$LOG"
    echo "the benchmark failed"
    exit 1
  fi
  sed -n 's/^pre-efi-bench: //p' "$LOG"
done
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc --all) cores"
