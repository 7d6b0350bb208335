#!/bin/sh
# Runs the tests of each build tree given and ends with one summary line for
# the whole run: "N passed, N failed".  Exits non-zero when a test failed or
# a tree reported no result.
#
# JOBS (default: all cores) is the whole run's share of the machine: the
# trees' tests run at the same time, so one tree's longest programs overlap
# the other tree's work, and the share is split between them by the test
# time each took last time (ctest's cost data in the tree), or where a tree
# has none yet, by a fixed guess (an i686 tree takes about four times an
# x86-64 tree's test time).  Every tree gets at least one job; with fewer
# jobs than trees they run one after the other.  Their logs are printed one
# tree after the other.
set -u
status=0
total_pass=0
total_fail=0
jobs=${JOBS:-$(nproc)}
case $jobs in
  '' | *[!0-9]* | 0*) echo "run-tests.sh: JOBS is a whole number from 1, not '$jobs'" >&2; exit 2 ;;
esac
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# A tree's weight: the sum, in milliseconds, of its tests' average times.
weight() {
  cost=$1/Testing/Temporary/CTestCostData.txt
  w=0
  if [ -f "$cost" ]; then
    w=$(awk '$1 == "---" { exit } NF == 3 { s += $3 } END { printf "%d", s * 1000 }' "$cost")
  fi
  if [ "$w" -le 0 ] 2>/dev/null; then
    case $1 in
      *x64) w=1000 ;;
      *) w=4000 ;;
    esac
  fi
  echo "$w"
}

trees=$#
total_weight=0
for dir in "$@"; do
  total_weight=$((total_weight + $(weight "$dir")))
done

# Each tree: its weight's part of the jobs, rounded, at least one and
# leaving one for each tree after it; the last tree takes what is left.
i=0
given=0
for dir in "$@"; do
  i=$((i + 1))
  if [ "$jobs" -lt "$trees" ]; then
    share=$jobs
  elif [ "$i" = "$trees" ]; then
    share=$((jobs - given))
  else
    share=$(((2 * jobs * $(weight "$dir") + total_weight) / (2 * total_weight)))
    most=$((jobs - given - (trees - i)))
    [ "$share" -ge 1 ] || share=1
    [ "$share" -le "$most" ] || share=$most
  fi
  given=$((given + share))
  if [ "$jobs" -lt "$trees" ]; then
    ctest --test-dir "$dir" --output-on-failure -j "$share" --timeout 600 >"$logs/$i" 2>&1
  else
    ctest --test-dir "$dir" --output-on-failure -j "$share" --timeout 600 >"$logs/$i" 2>&1 &
  fi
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
echo "$total_pass passed, $total_fail failed"
exit $status
