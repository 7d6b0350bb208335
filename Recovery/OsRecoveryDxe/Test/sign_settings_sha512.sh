#!/bin/sh
# Signs a settings document with an enveloping XML signature using SHA-512,
# with standard tools only: xmllint for the canonical forms of the Object
# and of SignedInfo, openssl for the digest and the RSA signature, base64
# without line wrapping.
#
#   sign_settings_sha512.sh KEY c14n|exc-c14n CONTENT OUT [c14n|exc-c14n [DIGEST SIGNATURE]]
#
# CONTENT holds the Object's content; OUT receives the signed document.  The
# fifth argument, when given, is the canonical form the Object's digest is
# taken over (default: the one SignedInfo names), for documents whose digest
# does not match what they say.  DIGEST and SIGNATURE (sha256 or sha512,
# default sha512) are the hashes of the Object's digest and of the RSA
# signature.
set -e
key=$1; mode=$2; content=$3; out=$4; object_mode=${5:-$2}; digest_hash=${6:-sha512}; sign_hash=${7:-sha512}
dir=$(mktemp -d); trap 'rm -rf "$dir"' EXIT
ns="http://www.w3.org/2000/09/xmldsig#"
if [ "$mode" = exc-c14n ]; then
  c14n_alg="http://www.w3.org/2001/10/xml-exc-c14n#"; lint=--exc-c14n
else
  c14n_alg="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"; lint=--c14n
fi

{ printf '<Object xmlns="%s" Id="settings">' "$ns"; cat "$content"; printf '</Object>'; } > "$dir/object.xml"
if [ "$object_mode" = exc-c14n ]; then object_lint=--exc-c14n; else object_lint=--c14n; fi
xmllint $object_lint "$dir/object.xml" > "$dir/object.c14n"
digest=$(openssl dgst -$digest_hash -binary "$dir/object.c14n" | base64 -w0)

signed_info() {   # $1: namespace declaration or nothing
  printf '<SignedInfo%s>\n' "$1"
  printf '<CanonicalizationMethod Algorithm="%s"/>\n' "$c14n_alg"
  printf '<SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-%s"/>\n' "$sign_hash"
  printf '<Reference URI="#settings">\n'
  printf '<DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#%s"/>\n' "$digest_hash"
  printf '<DigestValue>%s</DigestValue>\n' "$digest"
  printf '</Reference>\n</SignedInfo>'
}
signed_info " xmlns=\"$ns\"" > "$dir/signedinfo.xml"
xmllint $lint "$dir/signedinfo.xml" > "$dir/signedinfo.c14n"
signature=$(openssl dgst -$sign_hash -sign "$key" "$dir/signedinfo.c14n" | base64 -w0)

{
  printf '<?xml version="1.0" encoding="UTF-8"?>\n<Signature xmlns="%s">\n' "$ns"
  signed_info ""
  printf '\n<SignatureValue>%s</SignatureValue>\n<Object Id="settings">' "$signature"
  cat "$content"
  printf '</Object>\n</Signature>\n'
} > "$out"
