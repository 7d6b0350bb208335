#!/bin/sh
# Runs every libFuzzer target of the given fuzzing trees (their fuzzers.list)
# for SECONDS each, at most JOBS at a time, on a working copy of the
# target's corpus, and ends with one line per target:
#   <target>: <runs> runs, coverage <edges>, <n> crash(es)
# A crash, leak or sanitizer report counts as a crash; its input is kept as
# build/fuzz-crashes/<target>-... and the script exits non-zero.
#   usage: run-fuzzers.sh SECONDS TREE...
set -u
seconds=$1
shift
jobs=${JOBS:-$(nproc)}
out=${FUZZ_OUT:-build/fuzz-runs}
crashes=${FUZZ_CRASHES:-build/fuzz-crashes}
rm -rf "$out"
mkdir -p "$out" "$crashes"
crashes=$(cd "$crashes" && pwd)

list="$out/all.list"
: >"$list"
for tree in "$@"; do
  [ -f "$tree/fuzzers.list" ] && cat "$tree/fuzzers.list" >>"$list"
done
if [ ! -s "$list" ]; then
  echo "no fuzz targets in: $*"
  exit 1
fi

# One target: its corpus copied into a scratch folder (new inputs stay out of
# the source tree), libFuzzer for the given time, the log kept.
run_one() {
  name=$1 binary=$2 corpus=$3 runner=$4 options=$5
  work="$out/$name"
  mkdir -p "$work/corpus"
  cp "$corpus"/* "$work/corpus/" 2>/dev/null
  if [ "$runner" = "-" ]; then
    runner=""
  else
    # i686 under qemu: AddressSanitizer's default quarantine of freed memory
    # does not fit beside the shadow in the emulated 32-bit address space.
    ASAN_OPTIONS="quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
    export ASAN_OPTIONS
    # qemu's user-mode emulator gives a 32-bit libFuzzer an empty listing of
    # the corpus folder, so the seeds are also named one by one.
    seeds=$(find "$work/corpus" -type f | tr '\n' ',' | sed 's/,$//')
    [ -z "$seeds" ] || options="$options -seed_inputs=$seeds"
  fi
  # shellcheck disable=SC2086
  $runner "$binary" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/$name-" $options "$work/corpus" >"$work/log" 2>&1
  echo $? >"$work/status"
}

running=0
while IFS='	' read -r name binary corpus runner options; do
  [ -n "$name" ] || continue
  run_one "$name" "$binary" "$corpus" "$runner" "$options" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait
    running=0
  fi
done <"$list"
wait

status=0
while IFS='	' read -r name binary corpus runner options; do
  [ -n "$name" ] || continue
  log="$out/$name/log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  cov=$(grep -oE 'cov: [0-9]+' "$log" | tail -n 1 | sed 's/cov: //')
  rc=$(cat "$out/$name/status" 2>/dev/null || echo 1)
  found=$(grep -cE '^==[0-9]+==ERROR|runtime error:|^==[0-9]+== ERROR: libFuzzer' "$log")
  if [ "$rc" != 0 ] && [ "$found" = 0 ]; then
    found=1
  fi
  [ "$found" = 0 ] || status=1
  echo "$name: ${runs:-0} runs, coverage ${cov:-0}, $found crash(es)"
  if [ "$found" != 0 ]; then
    grep -E 'ERROR|runtime error|SUMMARY|^    #[0-9]' "$log" | head -n 20 | sed 's/^/    /'
    echo "    log: $log"
  fi
done <"$list"
exit $status
