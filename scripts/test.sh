#!/bin/sh
# Installs what is needed, builds everything and runs every test suite, each
# inside its own sandbox (private mount and network namespaces).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
BUILD=${BUILD:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)"
