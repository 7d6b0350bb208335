#!/bin/sh
# Fails when a build tree names a folder outside the project:
#
#   check-standalone.sh SOURCE_DIR BINARY_DIR
#
# Every absolute path in the tree's test files (test commands and their
# environments) and in the project's own cache entries (FW_*) must lie in
# the source tree, in the build tree or in the system's own folders
# (compilers, libraries, tools).  A folder anywhere else on this machine (one
# beside the checkout, a home directory) is something a fresh clone on
# another machine does not have.  Paths whose top folder does not exist
# here (URL paths such as /files/NAME in a test's expected output) are not
# folders of this machine and pass.
set -eu
SRC=$(cd "$1" && pwd -P)
BIN=$(cd "$2" && pwd -P)

# A test that builds a target in this tree may add and remove make's
# progress files while the walk runs: those vanishing are not an error.
tests=$(find "$BIN" -ignore_readdir_race \( -path "$BIN/CMakeFiles" -o -path "$BIN/googletest" \) -prune -o \
        -name CTestTestfile.cmake -print)
# Absolute paths start a line or follow a separator (not ':' or '/', which
# would make them part of a URL); they end at a separator or a quote.
paths() {
  grep -ohE "(^|[][ =\"';(,])/[^][ \"';),]+" "$@" | sed 's/^[^/]//'
}
# shellcheck disable=SC2086
outside=$({ paths $tests; grep -E '^FW_[A-Za-z0-9_]*:' "$BIN/CMakeCache.txt" | paths -; } | sort -u | while read -r path; do
  case $path in
    "$SRC"|"$SRC"/*|"$BIN"|"$BIN"/*) continue ;;
    /usr/*|/bin/*|/sbin/*|/lib/*|/lib32/*|/lib64/*|/libx32/*|/etc/*|/opt/*|/dev/*|/proc/*|/tmp) continue ;;
  esac
  top=/$(echo "$path" | cut -d/ -f2)
  [ -d "$top" ] || continue
  # A path through a symbolic link into the tree is the tree.
  real=$(realpath -m "$path" 2>/dev/null || echo "$path")
  case $real in
    "$SRC"|"$SRC"/*|"$BIN"|"$BIN"/*) ;;
    *) echo "$path" ;;
  esac
done)
if [ -n "$outside" ]; then
  echo "the build tree $BIN names paths outside the project:"
  for path in $outside; do
    # shellcheck disable=SC2086
    echo "  $path (in $(grep -lF "$path" $tests "$BIN/CMakeCache.txt" | head -n 3 | tr '\n' ' '))"
  done
  exit 1
fi
echo "the build tree names no path outside $SRC and $BIN"
