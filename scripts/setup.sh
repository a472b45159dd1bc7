#!/bin/sh
# Installs every Debian package that the build, the demo, the tests and the
# benchmarks need. Quick when everything is already there.
set -eu

PACKAGES="build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libcurl4-openssl-dev libssl-dev libarchive-dev libarchive-tools nlohmann-json3-dev
  libpcre2-dev libspdlog-dev libfmt-dev libgtest-dev libgmock-dev libcpp-httplib-dev
  libbenchmark-dev zlib1g-dev iproute2 ufw util-linux curl hyperfine time xz-utils bzip2
  dpkg-dev file binutils lintian"

missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    missing="$missing $p"
done
[ -z "$missing" ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
# shellcheck disable=SC2086
$SUDO apt-get install -y -q --no-install-recommends $missing
