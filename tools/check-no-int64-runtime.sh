#!/bin/sh
# Refuses 32-bit objects that call the compiler's 64-bit arithmetic runtime
# (__udivdi3 and its kin).  Code that must do its 64-bit shifts, multiplies
# and divides through its platform's call table uses this after compiling.
#   check-no-int64-runtime.sh OBJECT...
set -u
status=0
for object in "$@"; do
  found=$(nm -u "$object" | awk '{print $NF}' |
          grep -E '^__(u?(div|mod|divmod)di4?|u?(div|mod)di3|udivmoddi4|divmoddi4|muldi3|ashldi3|ashrdi3|lshrdi3)$')
  if [ -n "$found" ]; then
    echo "$object uses the compiler's 64-bit runtime:"
    printf '  %s\n' $found
    status=1
  fi
done
exit $status
