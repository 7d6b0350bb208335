#!/bin/sh
# Refuses a module image that references a symbol no allowed provider gives.
#   check-module-symbols.sh IMAGE HOST_INTERFACE_SO [--allow-lib=LIB ...] [--sanitizer]
# A module may import only: the host interface's exports, the exports of the
# outside libraries it declares (OpenSSL), and, in sanitizer builds
# (--sanitizer), the sanitizer runtime's entry points, which the host
# executable provides when it loads the image.
# A refused image is deleted, so it is neither loaded nor taken as up to date.
set -eu
image=$1; shift
host=$1; shift
allowed=$(mktemp)
trap 'rm -f "$allowed"' EXIT
runtime='^(_ITM_|__gmon_start__$|__cxa_finalize$|_Jv_RegisterClasses$)'
nm -D --defined-only "$host" | awk '{print $NF}' | sed 's/@.*//' > "$allowed"
for a in "$@"; do
  case "$a" in
    --allow-lib=*) nm -D --defined-only "${a#--allow-lib=}" | awk '{print $NF}' | sed 's/@.*//' >> "$allowed" ;;
    --sanitizer) runtime='^(_ITM_|__gmon_start__$|__cxa_finalize$|_Jv_RegisterClasses$|__asan_|__ubsan_|__sanitizer_|__lsan_)' ;;
    *) echo "check-module-symbols.sh: unknown option $a" >&2; exit 2 ;;
  esac
done
bad=$(nm -D --undefined-only "$image" | awk '{print $NF}' | sed 's/@.*//' |
      grep -v -E "$runtime" |
      grep -v -x -F -f "$allowed" || true)
if [ -n "$bad" ]; then
  echo "error: module $(basename "$image") references symbols outside Base/, the platform layer and its declared libraries:" >&2
  echo "$bad" | sed 's/^/  /' >&2
  rm -f "$image"
  exit 1
fi
exports=$(nm -D --defined-only "$image" | awk '{print $NF}' | grep -v -x -E '_ModuleEntryPoint|_init|_fini|__bss_start|_edata|_end' || true)
if [ -n "$exports" ]; then
  echo "error: module $(basename "$image") exports more than its entry point:" >&2
  echo "$exports" | sed 's/^/  /' >&2
  rm -f "$image"
  exit 1
fi
