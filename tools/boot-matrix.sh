#!/bin/sh
# The whole boot matrix of the pre-EFI phase: every boot mode on both
# machine descriptions with every memory type, each memory configuration in
# its own variable folder so that the cold boot's saved training data feeds
# the fast, warm and S3 boots after it; then the failure runs, each of which
# must end as its kind does (exit status 1 and "BOOT FAILED", or a boot
# that goes on).  The desktop takes no LPDDR3: each of its LPDDR3 boots
# must be refused as the README says (exit status 1, "BOOT FAILED" and the
# slot's refusal; fast and S3, which need the training data the refused
# cold boot never saved, say that).  Not part of `make test` (each boot takes seconds).  One
# line a boot, then "N passed, N failed".
#
#   sh tools/boot-matrix.sh [BUILD_DIR]      (default build/ia32)
BUILD=${1:-build/ia32}
RUNNER=$BUILD/Emulator/Runner/PeiRunner
if [ ! -x "$RUNNER" ]; then
  echo "boot-matrix: $RUNNER is not built (make build)" >&2
  exit 2
fi
if "$RUNNER" --help >/dev/null 2>&1; then
  RUN=""
else
  RUN="sh $(dirname "$0")/run-ia32.sh"
fi
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT INT TERM
passed=0
failed=0
for machine in laptop desktop; do
  for memory in ddr4 ddr4-2dpc lpddr3 ddr3l; do
    dir="$WORK/$machine-$memory"
    for mode in cold fast warm s3 defaults rtc-lost; do
      log="$WORK/$machine-$memory-$mode.log"
      $RUN "$RUNNER" --machine "$machine" --memory "$memory" --boot "$mode" --save-variables "$dir" >"$log" 2>&1
      got=$?
      if [ "$machine-$memory" = desktop-lpddr3 ]; then
        if [ "$got" -eq 1 ] && grep -q '^BOOT FAILED' "$log" &&
           grep -qE "refused, the desktop's memory controller takes no LPDDR3|needs saved training data" "$log"; then
          passed=$((passed + 1))
          echo "ok    $machine $memory $mode: refused as documented: $(grep '^BOOT FAILED' "$log" | cut -c1-100)"
        else
          failed=$((failed + 1))
          echo "FAIL  $machine $memory $mode: exit $got, not the documented refusal: $(tail -1 "$log")"
        fi
      elif [ "$got" -eq 0 ]; then
        passed=$((passed + 1))
        echo "ok    $machine $memory $mode: $(grep '^Boot mode:' "$log")"
      else
        failed=$((failed + 1))
        echo "FAIL  $machine $memory $mode: $(grep -E '^BOOT FAILED|^PeiRunner:' "$log" | tail -1)"
      fi
    done
  done
done
for run in no-dimm:1 refused-dimm:1 narrow-eye:1 damaged-saved-data:0 watchdog:0; do
  fault=${run%%:*}
  want=${run#*:}
  log="$WORK/fault-$fault.log"
  $RUN "$RUNNER" --fault "$fault" >"$log" 2>&1
  got=$?
  if [ "$got" -eq "$want" ]; then
    passed=$((passed + 1))
    echo "ok    fault $fault: exit $got, $(grep -E '^BOOT FAILED|^Memory boot:|^Boot mode:' "$log" | tail -1)"
  else
    failed=$((failed + 1))
    echo "FAIL  fault $fault: exit $got (wanted $want): $(tail -1 "$log")"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
