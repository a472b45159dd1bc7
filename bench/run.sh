#!/bin/sh
# Builds the benchmarks (Release, in their own build folder, configured by
# the "bench" preset of CMakePresets.json) and runs every row inside the
# test sandbox, printing both sides' medians and the ratio.
#
#   bench/run.sh [ROW...]               rows 1 to 9 (all when none given; 7l: row 7 on a shaped link)
#   bench/run.sh fleet                  the fleet rows (or 10): bench/fleet.sh, as root, for
#                                       50, 100 and 200 hosts (FLEET_SIZES to change)
#   BENCH_CPUS=0,1 bench/run.sh         everything pinned to those CPUs
#   BUILD=folder                        build folder (default build-bench)
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}

# The fleet rows have a script and a build of their own, and run after the
# others named with them.
fleet=""
rows=""
for row in "$@"; do
  case $row in
    fleet | 10) fleet=1 ;;
    *) rows="$rows $row" ;;
  esac
done
if [ -n "$fleet" ]; then
  # shellcheck disable=SC2086
  [ -z "$rows" ] || ./bench/run.sh $rows
  # shellcheck disable=SC2086
  BUILD=build-fleet FLEET_CPUS=${BENCH_CPUS:-} exec ./bench/fleet.sh ${FLEET_SIZES:-}
fi

./scripts/setup.sh
cmake --preset bench -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target bench_driver -j4 >/dev/null

pin=""
[ -z "${BENCH_CPUS:-}" ] || pin="taskset -c $BENCH_CPUS"
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs online," \
  "$(free -m | awk '/^Mem:/ { print $2 }') MiB memory; pinned to: ${BENCH_CPUS:-none}"
# shellcheck disable=SC2086
exec $pin "$BUILD/bench/bench_driver" "$@"
