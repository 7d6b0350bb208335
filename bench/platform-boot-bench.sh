#!/bin/bash
# Whole-platform boot benchmark (run by hand, not in CI):
#
#   bench/platform-boot-bench.sh [IA32_BUILD_DIR] [X64_BUILD_DIR]
#
# Boots the emulated laptop (DDR4) with PeiRunner, the pre-EFI phase of the
# i686 tree (through qemu's user-mode emulator, as the i686 tests run):
#   1. a cold boot in a fresh process, as `make run` starts it (a fresh
#      board: its first-boot resets included);
#   2. cold, cold again, fast and S3 on the same machine (PeiRunner --boot
#      cold,cold,fast,s3; the second cold boot is that of a board that has
#      booted before, without the first-boot resets), each boot's own wall
#      and virtual time and emulated register accesses;
#   3. the boot-service phase (FirmwareRunner of the x86-64 tree) from the
#      cold boot's hand-off file, through the network recovery to the test
#      boot loader.
# Prints wall times, peak resident memory of each process and the fast
# boot's register accesses as a fraction of the second cold boot's.  Defaults: the
# plain trees (make build SANITIZE=0), else the sanitizer trees.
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
run () {   # NAME, then the command: its log in $WORK/NAME.log, "wall rss" in $WORK/NAME.time
  local name=$1
  shift
  if ! /usr/bin/time -f '%e %M' -o "$WORK/$name.time" "$@" > "$WORK/$name.log" 2>&1; then
    tail -20 "$WORK/$name.log"
    echo "the $name run failed"
    exit 1
  fi
}

echo "PeiRunner:      $PEI"
echo "FirmwareRunner: $DXE"
run fresh sh "$ROOT/tools/run-ia32.sh" "$PEI" --boot cold --handoff "$WORK/handoff.bin"
read -r wall rss < "$WORK/fresh.time"
echo "cold boot of a fresh board (make run): $wall s of wall time for the process, peak RSS $((rss / 1024)) MB"
sed -n 's/^Pre-EFI phase took /  the boot: /p' "$WORK/fresh.log"

run sequence sh "$ROOT/tools/run-ia32.sh" "$PEI" --boot cold,cold,fast,s3
read -r wall rss < "$WORK/sequence.time"
echo "cold, cold again, fast and S3 on one machine: $wall s of wall time for the process, peak RSS $((rss / 1024)) MB"
printf '  %-6s %12s %12s %14s\n' boot "wall s" "virtual ms" "reg accesses"
paste -d' ' <(printf '%s\n' cold cold fast s3) \
            <(sed -n 's/^Pre-EFI phase took \([0-9.]*\) ms of virtual time, \([0-9.]*\) s of wall time/\2 \1/p' "$WORK/sequence.log") \
            <(sed -n 's/^Register accesses: //p' "$WORK/sequence.log") |
  while read -r mode bwall virtual accesses; do
    printf '  %-6s %12s %12s %14s\n' "$mode" "$bwall" "$virtual" "$accesses"
  done
sed -n 's/^Register accesses: //p' "$WORK/sequence.log" | head -3 | tr '\n' ' ' |
  awk '{ printf "fast boot register accesses: %.1f%% of the second cold boot'"'"'s\n", 100 * $3 / $2 }'

run dxe "$DXE" --handoff "$WORK/handoff.bin"
read -r wall rss < "$WORK/dxe.time"
echo "boot-service phase from the cold boot's hand-off: $wall s of wall time, peak RSS $((rss / 1024)) MB"
echo "  it ended: $(tail -n 1 "$WORK/dxe.log")"
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) (1, 5, 15 min) on $(nproc --all) cores"
