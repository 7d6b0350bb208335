#!/bin/sh
# tools/run-tests.sh keeps JOBS as the whole run's share: the ctest runs of
# the trees together never have more than JOBS jobs, they use the whole
# share, and it is split by the trees' test time.  A stand-in `ctest` first
# on PATH records its tree and -j and how many jobs the runs going on at
# that moment have together; runs that go on at the same time meet while
# each waits (briefly) for the others to start.
#   usage: check-run-tests.sh RUN_TESTS_SH
set -u
script=$1
work=$(mktemp -d) && [ -d "$work" ] || exit 1
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin" "$work/build/x64" "$work/build/ia32"
cat >"$work/bin/ctest" <<'EOF'
#!/bin/sh
: "${STATE:?}"
dir="" jobs=""
while [ $# -gt 0 ]; do
  case $1 in
    --test-dir) dir=$2; shift ;;
    -j) jobs=$2; shift ;;
  esac
  shift
done
echo "$jobs" >"$STATE/running.$$"
together() { cat "$STATE"/running.* 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'; }
peak=$(together)
i=0
while [ "$(ls "$STATE" | grep -c '^running\.')" -lt "$TREES_EXPECTED" ] && [ "$i" -lt "$WAIT_STEPS" ]; do
  sleep 0.05
  i=$((i + 1))
done
now=$(together)
[ "$now" -gt "$peak" ] && peak=$now
echo "$dir $jobs $peak" >>"$STATE/calls"
rm -f "$STATE/running.$$"
echo "100% tests passed, 0 tests failed out of 3"
EOF
chmod +x "$work/bin/ctest"

failures=0
rows=0
# row NAME JOBS WAIT_STEPS EXPECTED-SHARES TREE...: EXPECTED-SHARES is the
# -j of each tree in order ("x64=1 ia32=2"); the runs overlap unless there
# are fewer jobs than trees.
row() {
  name=$1 jobs=$2 steps=$3 expected=$4
  shift 4
  rows=$((rows + 1))
  state=$work/state
  rm -rf "$state"
  mkdir "$state"
  out=$(STATE=$state TREES_EXPECTED=$# WAIT_STEPS=$steps JOBS=$jobs PATH="$work/bin:$PATH" sh "$script" "$@" 2>&1)
  status=$?
  bad=""
  [ "$status" = 0 ] || bad="$bad; exit status $status"
  echo "$out" | grep -qx "$(( $# * 3 )) passed, 0 failed" || bad="$bad; no summary line of every tree's tests"
  got=""
  peak=0
  for dir in "$@"; do
    line=$(grep "^$dir " "$state/calls" 2>/dev/null)
    set -- $line
    got="$got ${dir##*/}=${2:-none}"
    [ "${3:-0}" -gt "$peak" ] && peak=$3
  done
  got=${got# }
  [ "$got" = "$expected" ] || bad="$bad; shares $got, not $expected"
  [ "$peak" -le "$jobs" ] || bad="$bad; $peak jobs at once, more than JOBS=$jobs"
  if [ -n "$bad" ]; then
    echo "FAIL [$name]:${bad#;}"
    failures=$((failures + 1))
  fi
}

x64=$work/build/x64
ia32=$work/build/ia32
# Without cost data: an i686 tree weighs four x86-64 trees.
row "JOBS=1: one tree after the other" 1 10 "x64=1 ia32=1" "$x64" "$ia32"
row "JOBS=2"                           2 100 "x64=1 ia32=1" "$x64" "$ia32"
row "JOBS=3"                           3 100 "x64=1 ia32=2" "$x64" "$ia32"
row "JOBS=15"                          15 100 "x64=3 ia32=12" "$x64" "$ia32"
row "one tree takes the whole share"   4 100 "x64=4" "$x64"
# With the times of the last run (ctest's cost data): here the x86-64 tree
# took four times the i686 tree's time.
mkdir -p "$x64/Testing/Temporary" "$ia32/Testing/Temporary"
printf 'A 1 150.5\nB 2 249.5\n---\n' >"$x64/Testing/Temporary/CTestCostData.txt"
printf 'C 1 60\nD 3 40\n---\nB\n' >"$ia32/Testing/Temporary/CTestCostData.txt"
row "JOBS=4, split by last time's test times" 4 100 "x64=3 ia32=1" "$x64" "$ia32"
row "JOBS=2, the lighter tree keeps one"       2 100 "x64=1 ia32=1" "$x64" "$ia32"
row "JOBS=12, split by last time's test times" 12 100 "x64=10 ia32=2" "$x64" "$ia32"

# A share that is not a whole number from 1 is refused.
for bad in 0 abc 03; do
  rows=$((rows + 1))
  rm -rf "$work/state"
  mkdir "$work/state"
  STATE=$work/state TREES_EXPECTED=1 WAIT_STEPS=0 JOBS=$bad PATH="$work/bin:$PATH" sh "$script" "$x64" >/dev/null 2>&1
  status=$?
  if [ "$status" != 2 ]; then
    echo "FAIL [JOBS='$bad']: exit status $status, not 2"
    failures=$((failures + 1))
  fi
done

if [ "$failures" = 0 ]; then
  echo "$rows rows passed"
  exit 0
fi
echo "$failures of $rows rows failed"
exit 1
