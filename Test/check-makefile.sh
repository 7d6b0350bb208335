#!/bin/sh
# The Makefile's settings, as a user gives them: on a copy of the Makefile
# alone (nothing else of a checkout is needed to refuse a setting), each
# row runs `make -n` (nothing is built) with a time limit.  A setting the
# Makefile cannot use must end make within seconds with exit status 2, one
# line on standard error naming the variable, the value and what it takes,
# and nothing on standard output; a usable one must get as far as the
# configure commands.
#   usage: check-makefile.sh MAKEFILE
set -u
makefile=$1
work=$(mktemp -d) && [ -d "$work" ] || exit 1
trap 'rm -rf "$work"' EXIT
cp "$makefile" "$work/Makefile" || exit 1
# Nothing of an outer make (make test runs this) or of the caller's settings
# reaches the make under test.
unset MAKEFLAGS MFLAGS MAKELEVEL MAKEOVERRIDES TREES JOBS SANITIZE IA32_RUN BUILD FUZZ_SECONDS CI \
  PEI_ARGS RUN_ARGS FW_PEI_RUNNER

failures=0
rows=0
failed_row=""
fail() {
  echo "FAIL [$row]: $*" | head -c 600
  echo
  if [ "$failed_row" != "$row" ]; then
    failures=$((failures + 1))
    failed_row=$row
  fi
}

# run "ROW" ENV MAKE-ARGUMENT...: make -n in the copy; ENV is one NAME=VALUE
# for its environment, or -.
run() {
  row=$1 envset=$2
  shift 2
  rows=$((rows + 1))
  if [ "$envset" = "-" ]; then
    (cd "$work" && exec timeout -k 2 10 make -n "$@") >"$work/out" 2>"$work/err" </dev/null
  else
    (cd "$work" && exec env "$envset" timeout -k 2 10 make -n "$@") >"$work/out" 2>"$work/err" </dev/null
  fi
  status=$?
}

# refused "ROW" ENV TEXT=... MAKE-ARGUMENT...: exit status 2 within the time
# limit, nothing on standard output, one line on standard error holding
# every TEXT.
refused() {
  name=$1 envset=$2
  shift 2
  texts=""
  while [ $# -gt 0 ]; do
    case $1 in
      TEXT=*) texts="$texts
${1#TEXT=}"; shift ;;
      *) break ;;
    esac
  done
  run "$name" "$envset" "$@"
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    fail "make did not end within 10 s"
    return
  fi
  [ "$status" = 2 ] || fail "exit status $status, not 2"
  [ ! -s "$work/out" ] || fail "standard output is not empty: $(head -c 200 "$work/out")"
  lines=$(wc -l <"$work/err")
  [ "$lines" = 1 ] || fail "$lines lines on standard error, not one: $(head -c 400 "$work/err")"
  echo "$texts" | while IFS= read -r t; do
    [ -z "$t" ] && continue
    grep -qF -- "$t" "$work/err" || echo "the line does not name '$t'" >>"$work/missing"
  done
  if [ -s "$work/missing" ]; then
    fail "$(cat "$work/missing")"
    rm -f "$work/missing"
  fi
}

# accepted "ROW" ENV TEXT... -- MAKE-ARGUMENT...: exit status 0 and every
# TEXT in the commands make would run.
accepted() {
  name=$1 envset=$2
  shift 2
  texts=""
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    texts="$texts
$1"
    shift
  done
  shift
  run "$name" "$envset" "$@"
  [ "$status" = 0 ] || { fail "exit status $status, not 0: $(head -c 400 "$work/err")"; return; }
  echo "$texts" | while IFS= read -r t; do
    [ -z "$t" ] && continue
    grep -qF -- "$t" "$work/out" || echo "missing '$t' in the commands" >>"$work/missing"
  done
  if [ -s "$work/missing" ]; then
    fail "$(cat "$work/missing")"
    rm -f "$work/missing"
  fi
}

#        row                      environment  what the line names, make arguments
refused "TREES=arm"               -  "TEXT=TREES" "TEXT='arm'" "TEXT=x64" "TEXT=ia32" TREES=arm
refused "TREES=arm, no goal"      -  "TEXT=TREES" "TEXT='arm'" TREES=arm
refused "TREES=arm, make run"     -  "TEXT=TREES" "TEXT='arm'" TREES=arm run
refused "TREES with one bad name" -  "TEXT=TREES" "TEXT='x64 arm'" "TREES=x64 arm" test
refused "TREES empty"             -  "TEXT=TREES" "TEXT=empty" TREES= test
refused "TREES from the environment" TREES=arm "TEXT=TREES" "TEXT='arm'" test
refused "JOBS=0"                  -  "TEXT=JOBS" "TEXT='0'" "TEXT=from 1" JOBS=0 test
refused "JOBS=abc"                -  "TEXT=JOBS" "TEXT='abc'" JOBS=abc test
refused "JOBS=-1"                 -  "TEXT=JOBS" "TEXT='-1'" JOBS=-1 test
refused "JOBS=2.5"                -  "TEXT=JOBS" "TEXT='2.5'" JOBS=2.5 test
refused "JOBS=03"                 -  "TEXT=JOBS" "TEXT='03'" JOBS=03 test
refused "JOBS=10000"              -  "TEXT=JOBS" "TEXT='10000'" JOBS=10000 test
refused "JOBS='2 3'"              -  "TEXT=JOBS" "TEXT='2 3'" "JOBS=2 3" test
refused "JOBS empty"              -  "TEXT=JOBS" "TEXT=''" JOBS= test
refused "JOBS from the environment" JOBS=many "TEXT=JOBS" "TEXT='many'" test
refused "SANITIZE=yes"            -  "TEXT=SANITIZE" "TEXT='yes'" "TEXT=1" "TEXT=0" SANITIZE=yes test
refused "SANITIZE='0 1'"          -  "TEXT=SANITIZE" "TEXT='0 1'" "SANITIZE=0 1" test
refused "SANITIZE empty"          -  "TEXT=SANITIZE" "TEXT=''" SANITIZE= test
refused "IA32_RUN=native"         -  "TEXT=IA32_RUN" "TEXT='native'" "TEXT=auto" "TEXT=qemu" IA32_RUN=native test
refused "IA32_RUN empty"          -  "TEXT=IA32_RUN" "TEXT=''" IA32_RUN= test
refused "FUZZ_SECONDS=0"          -  "TEXT=FUZZ_SECONDS" "TEXT='0'" FUZZ_SECONDS=0 fuzz
refused "FUZZ_SECONDS=1m"         -  "TEXT=FUZZ_SECONDS" "TEXT='1m'" FUZZ_SECONDS=1m fuzz
refused "FUZZ_SECONDS too large"  -  "TEXT=FUZZ_SECONDS" "TEXT='1000000'" FUZZ_SECONDS=1000000 fuzz
refused "BUILD empty"             -  "TEXT=BUILD" "TEXT=''" BUILD= test
refused "BUILD with a space"      -  "TEXT=BUILD" "TEXT='my build'" "BUILD=my build" test
refused "BUILD=."                 -  "TEXT=BUILD" "TEXT='.'" BUILD=. clean
refused "BUILD=/"                 -  "TEXT=BUILD" "TEXT='/'" BUILD=/ clean
refused "BUILD=.."                -  "TEXT=BUILD" "TEXT='..'" BUILD=.. clean

# Usable settings reach the configure commands of the trees they name.
accepted "defaults"        -  "cmake -S . -B build/x64" "cmake -S . -B build/ia32 " "FW_WERROR:BOOL=OFF" -- configure
accepted "TREES=x64"       -  "-B build/x64" -- TREES=x64 configure
accepted "TREES=ia32"      -  "-B build/ia32 " -- TREES=ia32 configure
accepted "JOBS=1"          -  "-B build/x64" "-B build/ia32 " -- JOBS=1 configure
accepted "SANITIZE=0"      -  "-B build/plain-x64" "FW_SANITIZE:BOOL=OFF" -- SANITIZE=0 configure
accepted "IA32_RUN=qemu"   -  "-B build/ia32-qemu" "FW_IA32_RUN:STRING=qemu" -- IA32_RUN=qemu TREES=ia32 configure
accepted "BUILD=out"       -  "-B out/x64" -- BUILD=out TREES=x64 configure
accepted "CI: warnings are errors" CI=true "FW_WERROR:BOOL=ON" -- TREES=x64 configure
# A tree set up in CI keeps warnings as errors: another setting configures it again.
if ! grep -q 'FW_WERROR:BOOL=ON' "$work/out" || grep -q 'FW_WERROR:BOOL=OFF' "$work/out"; then
  row="CI: warnings are errors"
  fail "the configure commands with CI=true do not ask for warnings as errors"
fi

# A refusal must not depend on the row: TREES=arm also ends at once without -n.
row="make TREES=arm without -n"
rows=$((rows + 1))
(cd "$work" && exec timeout -k 2 10 make TREES=arm) >"$work/out" 2>"$work/err" </dev/null
status=$?
[ "$status" = 2 ] || fail "exit status $status, not 2"
[ "$(wc -l <"$work/err")" = 1 ] || fail "not one line: $(head -c 400 "$work/err")"
[ ! -s "$work/out" ] || fail "standard output is not empty"

# What make test and make run start, with stand-ins for cmake, the scripts
# of tools/ and the runners that record what they were given: make test
# hands JOBS to the test script; make run builds the pre-EFI runner also
# when TREES leaves its tree out, and hands it to the second phase (whose
# --boot runs it again).
fake=$work/fake
mkdir -p "$fake/bin" "$fake/tools" || exit 1
cp "$makefile" "$fake/Makefile" || exit 1
printf '#!/bin/sh\necho "cmake $*" >>"$LOG"\n' >"$fake/bin/cmake"
: >"$fake/tools/install-deps.sh"
printf 'echo "run-tests JOBS=$JOBS $*" >>"$LOG"\n' >"$fake/tools/run-tests.sh"
for runner in ia32/Emulator/Runner/PeiRunner plain-x64/Emulator/Runner/FirmwareRunner; do
  mkdir -p "$fake/build/${runner%/*}" || exit 1
  printf '#!/bin/sh\necho "%s $* FW_PEI_RUNNER=${FW_PEI_RUNNER:-}" >>"$LOG"\n' "${runner##*/}" >"$fake/build/$runner"
  chmod +x "$fake/build/$runner"
done
chmod +x "$fake/bin/cmake"
# fake_make ROW ENV MAKE-ARGUMENT...: make in the folder of stand-ins (ENV
# as for run), exit status 0.
fake_make() {
  row=$1 envset=$2
  shift 2
  rows=$((rows + 1))
  : >"$fake/log"
  [ "$envset" != "-" ] || envset=LOG=$fake/log
  (cd "$fake" && LOG=$fake/log PATH="$fake/bin:$PATH" exec env "$envset" timeout -k 2 60 make "$@") >"$work/out" 2>&1 </dev/null
  status=$?
  [ "$status" = 0 ] || fail "exit status $status: $(tail -c 400 "$work/out")"
}
# expect LINE: a line of what the stand-ins recorded.
expect() {
  grep -qxF -- "$1" "$fake/log" || fail "no '$1' among: $(cat "$fake/log")"
}
fake_make "make test JOBS=3" - test JOBS=3 TREES=x64
expect "run-tests JOBS=3 build/x64"
fake_make "make test, JOBS not given" - test
expect "run-tests JOBS=$(nproc) build/x64 build/ia32"
fake_make "make run TREES=x64 RUN_ARGS=--boot cold" - run TREES=x64 "RUN_ARGS=--boot cold"
expect "cmake --build build/ia32 --target PeiRunner"
expect "cmake --build build/plain-x64 --target FirmwareRunner"
expect "PeiRunner --handoff build/run/handoff.bin FW_PEI_RUNNER=$fake/build/ia32/Emulator/Runner/PeiRunner"
expect "FirmwareRunner --handoff build/run/handoff.bin --boot cold FW_PEI_RUNNER=$fake/build/ia32/Emulator/Runner/PeiRunner"
fake_make "make run with FW_PEI_RUNNER set" FW_PEI_RUNNER=/elsewhere/PeiRunner run TREES=ia32
expect "FirmwareRunner --handoff build/run/handoff.bin FW_PEI_RUNNER=/elsewhere/PeiRunner"

if [ "$failures" = 0 ]; then
  echo "$rows rows passed"
  exit 0
fi
echo "$failures of $rows rows failed"
exit 1
