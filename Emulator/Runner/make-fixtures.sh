#!/bin/sh
# Makes a fixture folder for `FirmwareRunner --fixtures DIR`:
#
#   make-fixtures.sh DIR BOOT_LOADER.efi [PAYLOAD_MB] [HOST]
#
# DIR/files/  baseos-x64.zip (BOOT_LOADER as EFI/Boot/bootx64.efi, a README
#             and sources/install.img of PAYLOAD_MB megabytes of random
#             bytes, default 1), drivers-wlan.zip, drivers-audio.zip
# DIR/reply.json  the recovery-information reply naming them with their
#             sizes and SHA-256 digests, URLs https://HOST/files/NAME
#             (HOST default recovery-service.example)
# Keys are not made here: put DIR/reply.key and DIR/url.key in the folder to
# use your own, or let the runner generate them.
# Exit status 0 when the folder is made, 2 on a usage error (nothing is
# made), 1 when making it failed (a folder it created is removed).
set -eu
usage() {
  echo "usage: make-fixtures.sh DIR BOOT_LOADER.efi [PAYLOAD_MB] [HOST]" >&2
  exit 2
}
fail() {
  echo "make-fixtures.sh: $*" >&2
  exit 2
}
[ "$#" -ge 2 ] && [ "$#" -le 4 ] || usage
DIR=$1
LOADER=$2
MB=${3:-1}
HOST=${4:-recovery-service.example}
[ -n "$DIR" ] || fail "DIR is empty"
[ -e "$LOADER" ] || fail "$LOADER: no such boot loader"
[ -f "$LOADER" ] && [ -r "$LOADER" ] || fail "$LOADER: not a readable file"
case $MB in
  ''|*[!0-9]*) fail "PAYLOAD_MB is a whole number of megabytes, not $MB" ;;
esac
command -v zip >/dev/null 2>&1 || fail "zip is not installed"

# A folder this run makes goes again when the run fails.
made=""
[ -e "$DIR" ] || made=yes
STAGE=""
cleanup() {
  status=$?
  [ -z "$STAGE" ] || rm -rf "$STAGE"
  if [ "$status" != 0 ] && [ -n "$made" ]; then
    rm -rf "$DIR"
  fi
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
mkdir -p "$DIR/files"
# The archives are made from inside the staging folder: DIR must not depend
# on the current folder.
DIR=$(cd "$DIR" && pwd)
STAGE=$(mktemp -d "${TMPDIR:-/tmp}/fixtures-stage-XXXXXX")
mkdir -p "$STAGE/base/EFI/Boot" "$STAGE/base/sources" "$STAGE/wlan/wlan" "$STAGE/audio/audio"
cp "$LOADER" "$STAGE/base/EFI/Boot/bootx64.efi"
echo "Fixmora OS recovery image" > "$STAGE/base/sources/README.txt"
head -c $((MB * 1024 * 1024)) /dev/urandom > "$STAGE/base/sources/install.img"
printf '[Version]\nClass=Net\n' > "$STAGE/wlan/wlan/wlan.inf"
head -c 3000 /dev/urandom > "$STAGE/wlan/wlan/wlan.sys"
printf '[Version]\nClass=Media\n' > "$STAGE/audio/audio/audio.inf"
head -c 9000 /dev/urandom > "$STAGE/audio/audio/audio.sys"
rm -f "$DIR/files/baseos-x64.zip" "$DIR/files/drivers-wlan.zip" "$DIR/files/drivers-audio.zip"
(cd "$STAGE/base" && zip -q -X -r -1 "$DIR/files/baseos-x64.zip" .)
(cd "$STAGE/wlan" && zip -q -X -r "$DIR/files/drivers-wlan.zip" .)
(cd "$STAGE/audio" && zip -q -X -r "$DIR/files/drivers-audio.zip" .)

entry() {  # file name -> "url","size","sha256" members
  f=$DIR/files/$1
  printf '"url":"https://%s/files/%s","size":"%s","sha256":"%s"' "$HOST" "$1" "$(stat -c %s "$f")" \
    "$(sha256sum "$f" | cut -c1-64)"
}
cat > "$DIR/reply.json" <<JSON
{"status":"200","netvaneInfo":[{"productCode":"ZK-14","isStreamable":true,"baseos":[{$(entry baseos-x64.zip),"title":"Fixmora OS","swbId":"B0","releaseDate":"2026-01-15T10:00:00"}],"parts":[{"title":"WLAN driver","subSystem":"WLAN","type":"driver","swbId":"P0","releaseDate":"2026-01-15T10:00:00","files":[{$(entry drivers-wlan.zip)}]},{"title":"Audio driver","subSystem":"Audio","type":"driver","swbId":"P1","releaseDate":"2026-01-15T10:00:00","files":[{$(entry drivers-audio.zip)}]}],"config":[]}]}
JSON
