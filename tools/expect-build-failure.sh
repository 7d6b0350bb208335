#!/bin/sh
# Builds one target that must fail, and checks it fails for the stated reason.
#   expect-build-failure.sh BUILD_DIR TARGET REGEX
# Exits 0 only when the build fails and its output matches REGEX (an
# extended regular expression).
set -u
dir=$1; target=$2; regex=$3
out=$(cmake --build "$dir" --target "$target" 2>&1)
status=$?
if [ $status -eq 0 ]; then
  echo "$out"
  echo "FAIL: target $target built, but the build rules should have refused it"
  exit 1
fi
if ! printf '%s\n' "$out" | grep -E -q -- "$regex"; then
  echo "$out"
  echo "FAIL: target $target failed, but not with /$regex/"
  exit 1
fi
echo "target $target refused as expected (/$regex/)"
