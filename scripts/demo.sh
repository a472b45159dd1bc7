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
# signed release refused as a rollback, a release signed a year ahead of the
# clock refused. Run as root, it then runs again as user nobody, whose
# sandbox goes through a user namespace: the launcher and front_end as
# before, but ufw, which cannot read its root-only rule files there, stores
# no rule, and the signed part is skipped, as nobody cannot read the build's
# signing key. Nobody may not be able to enter the checkout (one under
# /root, say): that run starts copies of the programs, made by root in a
# folder of its own under /tmp that only root and nobody's group can enter,
# removed at the end.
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

[ "$(id -u)" -eq 0 ] || exit 0
echo
echo "=== Once more as user nobody (uid 65534) ==="
# The demo, the launcher with its module and front_end, laid out as in the
# build tree (the launcher finds its module by a path from its own folder);
# they run from there, since the checkout may be no folder of nobody's.
copy=$(mktemp -d /tmp/ferrowick-demo.XXXXXX)
trap 'rm -rf "$copy"' EXIT INT TERM
root=$(sed -n 's/^quorvane_BINARY_DIR:STATIC=//p' "$BUILD/CMakeCache.txt")
module=$(cat "$BUILD/paths/ferrowick-fetch")
install -D "$BUILD/tests/ferrowick_demo" "$copy/tests/ferrowick_demo"
install -D "$BUILD/bin/ferrowick" "$copy/bin/ferrowick"
install -D "$module" "$copy/${module#"$root"/}"
install -D "$BUILD/examples/front_end" "$copy/examples/front_end"
chgrp 65534 "$copy"
chmod 0750 "$copy"
(cd "$copy" && setpriv --reuid=65534 --regid=65534 --clear-groups \
   "$copy/tests/ferrowick_demo" "$copy/bin/ferrowick" "$copy/examples/front_end")
