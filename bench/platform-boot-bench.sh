#!/bin/bash
# Whole-platform boot benchmark (run by hand, not in CI):
#
#   bench/platform-boot-bench.sh [IA32_BUILD_DIR] [X64_BUILD_DIR]
#
# Boots the emulated laptop (DDR4) with PeiRunner, the pre-EFI phase of the
# i686 tree (through qemu's user-mode emulator, as the i686 tests run):
# cold, then fast and S3 from the variables the cold boot saved, each in a
# fresh process as `make run` starts it; then the boot-service phase
# (FirmwareRunner of the x86-64 tree) from the cold boot's hand-off file,
# through the network recovery to the test boot loader.  Prints per boot the
# process's wall time and peak resident memory, the boot's own wall and
# virtual time and the emulated register accesses, and the fast boot's
# accesses as a fraction of the cold boot's.  Defaults: the plain trees
# (make build SANITIZE=0), else the sanitizer trees.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
pick () {
  if [ -n "${1:-}" ]; then echo "$1"; elif [ -d "$ROOT/build/plain-$2" ]; then echo "$ROOT/build/plain-$2"; else echo "$ROOT/build/$2"; fi
}
IA32=$(pick "${1:-}" ia32)
X64=$(pick "${2:-}" x64)
PEI=$IA32/Emulator/Runner/PeiRunner
DXE=$X64/Emulator/Runner/FirmwareRunner
[ -x "$PEI" ] || { echo "missing $PEI (make build SANITIZE=0)"; exit 2; }
[ -x "$DXE" ] || { echo "missing $DXE (make build SANITIZE=0)"; exit 2; }
command -v qemu-i386 >/dev/null 2>&1 || { echo "missing qemu-i386 (Debian: apt-get install qemu-user)"; exit 2; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (Debian: apt-get install time)"; exit 2; }

WORK=$(mktemp -d "${TMPDIR:-/tmp}/platform-boot-bench-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM

echo "PeiRunner:      $PEI"
echo "FirmwareRunner: $DXE"
printf '%-10s %10s %10s %12s %14s %12s\n' boot "process s" "boot s" "virtual ms" "reg accesses" "peak RSS MB"
declare -A ACCESSES
for mode in cold fast s3; do
  log=$WORK/$mode.log
  if ! /usr/bin/time -f '%e %M' -o "$WORK/$mode.time" sh "$ROOT/tools/run-ia32.sh" "$PEI" --boot "$mode" \
       --save-variables "$WORK/vars" --handoff "$WORK/handoff-$mode.bin" > "$log" 2>&1; then
    tail -20 "$log"
    echo "the $mode boot failed"
    exit 1
  fi
  read -r wall rss < "$WORK/$mode.time"
  line=$(grep '^Pre-EFI phase took' "$log")
  virtual=$(echo "$line" | sed -E 's/.*took ([0-9.]+) ms of virtual time.*/\1/')
  boot=$(echo "$line" | sed -E 's/.* ([0-9.]+) s of wall time.*/\1/')
  accesses=$(sed -n 's/^Register accesses: \([0-9]*\).*/\1/p' "$log")
  ACCESSES[$mode]=${accesses:-0}
  printf '%-10s %10s %10s %12s %14s %12s\n' "$mode" "$wall" "$boot" "$virtual" "${accesses:-?}" "$((rss / 1024))"
done

log=$WORK/dxe.log
if ! /usr/bin/time -f '%e %M' -o "$WORK/dxe.time" "$DXE" --handoff "$WORK/handoff-cold.bin" > "$log" 2>&1; then
  tail -20 "$log"
  echo "the boot-service phase failed"
  exit 1
fi
read -r wall rss < "$WORK/dxe.time"
printf '%-10s %10s %10s %12s %14s %12s\n' "boot-svc" "$wall" "-" "-" "-" "$((rss / 1024))"
echo "boot-service phase ended: $(tail -n 1 "$log")"
if [ "${ACCESSES[cold]}" -gt 0 ]; then
  echo "fast boot's register accesses: $(awk -v f="${ACCESSES[fast]}" -v c="${ACCESSES[cold]}" 'BEGIN { printf "%.1f%%", 100 * f / c }') of the cold boot's"
fi
echo "machine load:   $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc) cores"
