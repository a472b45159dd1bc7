#!/bin/sh
# Installs every Debian package that the build, the demo, the tests and the
# benchmarks need. Quick when everything is already there.
#   build       compilers, CMake, Ninja, pkg-config (PCRE2, zstd,
#               check-example.sh) and the libraries the code links (libzstd:
#               the download module's and the publisher's deltas)
#   tests       GoogleTest, cpp-httplib; ca-certificates (the sandbox binds its
#               CA over the trust store file, which must exist); iproute2 and
#               ufw (adapter and firewall suites); dpkg-dev and file
#               (dpkg-buildpackage, dpkg-shlibdeps and ELF detection, the
#               package suite); lintian (the package suite checks every
#               package with it); minisign
#               (makes the keys and signatures of the signature suite and
#               checks them as the reference verifier); bindfs (a FUSE
#               folder that refuses O_TMPFILE, for the temporary files'
#               named fallback); e2fsprogs (mkfs.ext4: a folder on ext4,
#               which hands a freed inode out again, for the copy's
#               identity); strace (the crash and fault matrix kills or
#               fails each file-system call with its inject= option); zstd
#               (the delta suite reads the publisher's deltas with it and
#               makes deltas with its --patch-from); libfuse3-dev (the
#               power-cut tester's file system, testing/powercut_fs.hpp)
#               debootstrap (the Debian root that the systemd suite boots:
#               scripts/make-test-root.sh)
#   scripts     binutils (readelf and nm: check-hardening.sh,
#               check-symbols.sh, launcher_fast_path.sh); util-linux
#               (setpriv, unshare, taskset, lscpu)
#   checks      clang-format (test.sh checks every C and C++ file's layout
#               against .clang-format), shellcheck (test.sh checks the
#               shell scripts), git (test.sh lists the tracked files)
#   benchmarks  hyperfine; curl, openssl and bsdtar (libarchive-tools), the
#               other side of rows 2 and 3; zlib (the bundle's data); nginx
#               (the fleet rows' origin and caching tier, started by
#               bench/fleet.sh inside its own namespaces only); jq (the
#               fleet rows read the hosts' status files)
#   packages    debhelper (dh, compat 13: debian/rules, which
#               dpkg-buildpackage of dpkg-dev runs; the package suite builds
#               the packages with it); fakeroot is not needed, as
#               debian/control says Rules-Requires-Root: no
#   fuzzing     clang, libFuzzer's runtime (libclang-rt-14-dev:
#               libclang_rt.fuzzer-x86_64.a) and llvm (llvm-symbolizer, for
#               the reports' stacks): scripts/fuzz.sh
set -eu

PACKAGES="build-essential cmake ninja-build pkg-config
  libcurl4-openssl-dev libssl-dev libarchive-dev nlohmann-json3-dev libpcre2-dev libspdlog-dev
  libzstd-dev
  libgtest-dev libcpp-httplib-dev ca-certificates iproute2 ufw dpkg-dev file minisign bindfs
  e2fsprogs strace libfuse3-dev debootstrap zstd
  binutils util-linux
  clang-format shellcheck git
  hyperfine curl openssl libarchive-tools zlib1g-dev nginx jq
  lintian debhelper
  clang libclang-rt-14-dev llvm"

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
