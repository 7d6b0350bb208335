#!/bin/sh
# Runs the runner once and checks how it ended:
#   check-run.sh EXIT [--last TEXT] TEXT [TEXT ...] -- FirmwareRunner ARGS...
# passes when the runner's exit status is EXIT, its output holds every TEXT
# (fixed strings) and, with --last, its last line holds that TEXT.  The
# whole output is shown when a check fails.
set -u
want=$1
shift
last=""
if [ "${1:-}" = "--last" ]; then
  last=$2
  shift 2
fi
n=0
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
  n=$((n + 1))
  eval "text_$n=\$1"
  shift
done
[ "$#" -gt 0 ] && shift
log=$(mktemp)
"$@" >"$log" 2>&1
got=$?
fail=0
if [ "$got" != "$want" ]; then
  echo "exit status $got, expected $want"
  fail=1
fi
i=1
while [ "$i" -le "$n" ]; do
  eval "text=\$text_$i"
  if ! grep -qF -- "$text" "$log"; then
    echo "missing from the output: $text"
    fail=1
  fi
  i=$((i + 1))
done
if [ -n "$last" ] && ! tail -n 1 "$log" | grep -qF -- "$last"; then
  echo "the last line does not hold: $last"
  fail=1
fi
if [ "$fail" != 0 ]; then
  echo "----- output -----"
  cat "$log"
fi
rm -f "$log"
exit $fail
