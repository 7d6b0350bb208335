#!/bin/sh
# Installs the Debian packages the build and the tests need, when they are
# missing.  As root it runs apt-get; otherwise it prints the one command that
# would and fails.
set -e
PKGS="make cmake g++ g++-multilib binutils python3 ccache clang lld \
googletest libgtest-dev libgmock-dev lib32asan8 lib32ubsan1 \
openssl libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libxml2-dev libxml2-utils \
libarchive-dev xmlsec1 zip unzip qemu-user"
missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "Missing packages. Run:"
  echo "  sudo apt-get install -y --no-install-recommends$missing"
  exit 1
fi
