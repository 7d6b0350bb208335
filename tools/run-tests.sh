#!/bin/sh
# Runs the tests of each build tree given and ends with one summary line for
# the whole run: "N passed, N failed".  Exits non-zero when a test failed or
# a tree reported no result.  The trees' tests run at the same time (each
# with JOBS jobs, default all cores), so one tree's longest programs overlap
# the other tree's work; their logs are printed one tree after the other.
set -u
status=0
total_pass=0
total_fail=0
jobs=${JOBS:-$(nproc)}
logs=$(mktemp -d)
i=0
for dir in "$@"; do
  i=$((i + 1))
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 600 >"$logs/$i" 2>&1 &
done
wait
i=0
for dir in "$@"; do
  i=$((i + 1))
  log=$logs/$i
  echo "=== tests in $dir ==="
  cat "$log"
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    echo "no test result from $dir"
    status=1
  else
    failed=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    all=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/')
    total_fail=$((total_fail + failed))
    total_pass=$((total_pass + all - failed))
    [ "$failed" = 0 ] || status=1
  fi
done
rm -rf "$logs"
echo "$total_pass passed, $total_fail failed"
exit $status
