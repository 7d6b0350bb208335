#!/bin/sh
# Recoveries that fail on their content, served with --fixtures: the
# runner's last line names the step and why.  A reply that is not JSON, and
# a driver package whose entry climbs out of its folder (the reply names it
# with its true size and digest, so only the archive service refuses it).
#   failure-reasons.sh RUNNER BOOT_LOADER
set -eu
HERE=$(cd "$(dirname "$0")" && pwd)
DIR=$(mktemp -d "${TMPDIR:-/tmp}/runner-reasons-XXXXXX")
trap 'rm -rf "$DIR"' EXIT INT TERM
cd "$DIR"
sh "$HERE/../make-fixtures.sh" good "$2" 1

cp -R good not-json
printf '{"status":"200","netvaneInfo":[{"productCode":' > not-json/reply.json

cp -R good hostile
python3 - hostile <<'PY'
import hashlib, json, sys, zipfile
d = sys.argv[1]
with zipfile.ZipFile(d + '/files/drivers-wlan.zip', 'w') as z:
    z.writestr('../../escaped.txt', 'out of the destination')
data = open(d + '/files/drivers-wlan.zip', 'rb').read()
reply = json.load(open(d + '/reply.json'))
entry = reply['netvaneInfo'][0]['parts'][0]['files'][0]
entry['size'] = str(len(data))
entry['sha256'] = hashlib.sha256(data).hexdigest()
open(d + '/reply.json', 'w').write(json.dumps(reply))
PY

status=0
sh "$HERE/check-run.sh" 1 --last "RECOVERY FAILED: action 0 (download and load) returned Not Found: the service's reply (46 bytes) is not JSON the JSON service can read" \
  "GET /v2/osri/" -- "$1" --fixtures not-json || status=1
sh "$HERE/check-run.sh" 1 --last "RECOVERY FAILED: action 0 (download and load) returned Not Found: the archive service refused drivers-wlan.zip (Security Violation: an entry is absolute, names a volume, climbs out of its folder or is neither a file nor a folder)" \
  "GET /files/drivers-wlan.zip 200" -- "$1" --fixtures hostile || status=1
exit $status
