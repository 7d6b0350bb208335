#!/bin/sh
# The runner with the user's own fixtures: an image made by make-fixtures.sh
# and the user's own reply-signing key (its public half goes into the
# emulated flash, the service signs with it).  The fixture folder is given
# as a relative path, both to make-fixtures.sh and to the runner.
#   own-fixtures.sh RUNNER BOOT_LOADER
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=$(mktemp -d "${TMPDIR:-/tmp}/runner-own-XXXXXX")
trap 'rm -rf "$DIR"' EXIT INT TERM
cd "$DIR"
sh "$HERE/../make-fixtures.sh" mine "$2" 1
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out mine/reply.key 2>/dev/null
sh "$HERE/check-run.sh" 0 --last "Test boot loader running: UEFIRAMDSIKSIZE=0x40000000" \
  "Using the reply key pair of mine/reply.key" "GET /files/baseos-x64.zip 200" -- "$1" --fixtures mine
