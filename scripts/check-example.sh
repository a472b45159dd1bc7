#!/bin/sh
# Installs a built tree into a scratch prefix and builds examples/probe
# against it, once through find_package(reg_common) and once through
# pkg-config, then runs both; so too examples/logged_command, which sets up
# the library's logger and links spdlog itself, as the README shows. A broken
# install (a file missing, a dependency that the CMake package does not
# find, a wrong pkg-config file) fails here.
#   scripts/check-example.sh [BUILD_DIR]
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build}
scratch=$(mktemp -d /tmp/qv-example-XXXXXX)
trap 'rm -rf "$scratch"' EXIT INT TERM

prefix=$scratch/prefix
cmake --install "$BUILD" --prefix "$prefix" >/dev/null
cmake -S examples -B "$scratch/cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$scratch/cmake"

PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name reg_common.pc)")
export PKG_CONFIG_PATH
# shellcheck disable=SC2046
c++ -std=c++20 -o "$scratch/probe-pc" examples/probe.cpp $(pkg-config --cflags --libs reg_common)
# shellcheck disable=SC2046
c++ -std=c++20 -o "$scratch/logged_command-pc" examples/logged_command.cpp \
  $(pkg-config --cflags --libs reg_common spdlog)
# A shared library in a scratch prefix is found only when named.
LD_LIBRARY_PATH=$(pkg-config --variable=libdir reg_common)
export LD_LIBRARY_PATH

# Nothing listens on port 0: each probe lists the adapters and ends with 1.
for probe in "$scratch/cmake/probe" "$scratch/probe-pc"; do
  status=0
  out=$(env -u QV_PORT_BYPASS "$probe" 127.0.0.1 0 1) || status=$?
  case "$status:$out" in
    "1:"*"127.0.0.1 port 0: not reachable") ;;
    *) echo "check-example: $probe ended with $status:" >&2; echo "$out" >&2; exit 1 ;;
  esac
done

# The program's own logger is the one the library writes to: the command's
# records, its output among them, come at debug level.
for logged in "$scratch/cmake/logged_command" "$scratch/logged_command-pc"; do
  out=$("$logged" echo "two words") || {
    echo "check-example: $logged ended with $?:" >&2; echo "$out" >&2; exit 1; }
  for record in "Running command: ['echo', 'two words']" "Standard Output:" "two words" \
                "Error Output:"; do
    printf '%s\n' "$out" | grep -qF "[debug] $record" || {
      echo "check-example: $logged wrote no record \"$record\":" >&2; echo "$out" >&2; exit 1; }
  done
done
echo "check-example: probe and logged_command built and ran against the installed reg_common"
