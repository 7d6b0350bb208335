#!/bin/sh
# Makes the key pairs of the test PKI once per build tree:
#
#   make-test-keys.sh DIR
#
# DIR/server (the key of the service's TLS certificate) and DIR/reply,
# DIR/url, DIR/other (the pairs that sign replies, override URLs and nothing
# trusted), each as .key and .pub.  The CA and the certificates are made by
# each program at run time, so they never outlive their validity and every
# program trusts only its own CA; only the slow RSA key generation is done
# here.
set -eu
DIR=$1
mkdir -p "$DIR"
TMP=$(mktemp -d "$DIR/.new-XXXXXX")
trap 'rm -rf "$TMP"' EXIT INT TERM
for name in server reply url other; do
  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$TMP/$name.key" 2>/dev/null
  openssl pkey -in "$TMP/$name.key" -pubout -out "$TMP/$name.pub"
done
chmod 600 "$TMP"/*.key
mv "$TMP"/* "$DIR"/
touch "$DIR/stamp"
