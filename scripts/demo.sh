#!/bin/sh
# Builds ferrowick and its demonstration, then runs both programs for real
# inside a sandbox (tests/demo_main.cpp): ferrowick against a local HTTPS
# artifact repository (the first start downloads the sample registration
# tool, the second runs the cached copy with the repository stopped), then
# examples/front_end, which walks the library's release and host chains
# against a local controller, gateway and repository on a veth adapter made
# for the demo (tests/demo_library.cpp); then a launcher built with release
# keys (made with minisign at configure time, in the build tree): a signed
# refresh, a tampered tool refused with the old copy left in place, an older
# signed release refused as a rollback. Run as root, it then shows the same
# as user nobody, whose sandbox goes through a user namespace.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD=${BUILD:-build}
echo "Building ferrowick and the demo in $BUILD/ ..."
log=$(mktemp -t ferrowick-demo-build.XXXXXX)
if ! { cmake --preset release -B "$BUILD" &&
       cmake --build "$BUILD" --target ferrowick ferrowick_demo; } >"$log" 2>&1; then
  cat "$log"
  rm -f "$log"
  exit 1
fi
rm -f "$log"
echo

"$BUILD/tests/ferrowick_demo"

if [ "$(id -u)" -eq 0 ]; then
  echo
  echo "=== Once more as user nobody (uid 65534) ==="
  setpriv --reuid=65534 --regid=65534 --clear-groups "$BUILD/tests/ferrowick_demo"
fi
