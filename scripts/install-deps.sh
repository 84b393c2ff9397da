#!/bin/sh
# Installs the Debian packages the build, the tests and the sample job need;
# with the argument "fuzz" also clang-14 and libFuzzer for `make fuzz`.
# Checks with dpkg first, so a machine that has them all pays nothing.
set -eu
PACKAGES="build-essential cmake ninja-build pkg-config googletest libgtest-dev libgmock-dev
libxml2-dev libzip-dev zlib1g-dev libfreetype-dev libfontconfig-dev libpng-dev libjpeg-dev
libtiff-dev libgif-dev libjxr-dev libjxr-tools fonts-dejavu-core fonts-liberation2 python3-fonttools
ghostscript mupdf-tools libgxps-utils zip unzip python3 opentype-sanitizer fonts-wqy-microhei
libxml2-utils nettle-dev strace"
if [ "${1:-}" = fuzz ]; then
  PACKAGES="$PACKAGES clang-14 libclang-rt-14-dev llvm-14"
fi
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing
