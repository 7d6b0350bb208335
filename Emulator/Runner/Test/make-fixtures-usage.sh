#!/bin/sh
# make-fixtures.sh as a user first meets it: without arguments, with a boot
# loader that is not there, with a payload size that is no number.  Each
# ends with one line, exit status 2 and nothing made.
#   make-fixtures-usage.sh
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
WORK=$(mktemp -d "${TMPDIR:-/tmp}/make-fixtures-usage-XXXXXX")
trap 'rm -rf "$WORK"' EXIT INT TERM
status=0
check() {  # expected text, then the arguments
  want=$1
  shift
  out=$(sh "$HERE/../make-fixtures.sh" "$@" 2>&1)
  got=$?
  if [ "$got" != 2 ] || [ "$out" != "$want" ] || [ -e "$WORK/out" ]; then
    echo "make-fixtures.sh $*: exit $got, made: $(ls "$WORK"), said: $out"
    status=1
  fi
}
echo "MZ" > "$WORK/loader.efi"
check "usage: make-fixtures.sh DIR BOOT_LOADER.efi [PAYLOAD_MB] [HOST]"
check "usage: make-fixtures.sh DIR BOOT_LOADER.efi [PAYLOAD_MB] [HOST]" "$WORK/out"
check "make-fixtures.sh: $WORK/none.efi: no such boot loader" "$WORK/out" "$WORK/none.efi"
check "make-fixtures.sh: $WORK: not a readable file" "$WORK/out" "$WORK"
check "make-fixtures.sh: PAYLOAD_MB is a whole number of megabytes, not 1x" "$WORK/out" "$WORK/loader.efi" 1x
exit $status
