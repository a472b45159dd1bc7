#!/bin/sh
# Builds the benchmarks (Release, in their own build folder, configured by
# the "bench" preset of CMakePresets.json) and runs every row inside the
# test sandbox, printing both sides' medians and the ratio.
#
#   bench/run.sh [ROW...]               rows 1 to 9 (all when none given; 7l: row 7 on a shaped link)
#   BENCH_CPUS=0,1 bench/run.sh         everything pinned to those CPUs
#   BUILD=folder                        build folder (default build-bench)
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}

./scripts/setup.sh
cmake --preset bench -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target bench_driver -j4 >/dev/null

pin=""
[ -z "${BENCH_CPUS:-}" ] || pin="taskset -c $BENCH_CPUS"
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs online," \
  "$(free -m | awk '/^Mem:/ { print $2 }') MiB memory; pinned to: ${BENCH_CPUS:-none}"
# shellcheck disable=SC2086
exec $pin "$BUILD/bench/bench_driver" "$@"
