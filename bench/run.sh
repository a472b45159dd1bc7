#!/bin/sh
# Builds the benchmarks (Release, in their own build folder, configured by
# the "bench" preset of CMakePresets.json) and runs every row inside the
# test sandbox, printing both sides' medians and the ratio.
#
#   bench/run.sh [ROW...]               rows 1 to 9, 9r, 9d and 9dl, all when none is given
#   bench/run.sh fleet                  the fleet rows (or 10): bench/fleet.sh, as root, for
#                                       50, 100 and 200 hosts (FLEET_SIZES to change;
#                                       FLEET_RUN=record, rollout or delta for the runs with
#                                       release records, which bench/fleet.sh describes)
#   BENCH_CPUS=0,1 bench/run.sh         everything pinned to those CPUs
#   BUILD=folder                        build folder (default build-bench)
#
# A row is named by its number: 1 to 9, or 1s (row 1 with a settings file in
# place, which 1 runs too), 5l (row 5 under an address-space limit, which 5
# runs too), 7l (row 7 on a shaped link, which 7 runs too), 9r (a copy
# made current by its release record, which 9 runs too), 9d (a refresh
# through a delta from the copy against a whole one, which 9 runs too, with
# 9dl, the same on a loopback shaped to 100 Mbit/s). The lettered
# figures 1c, 2b, 3b, 5f, 5m, 7b and 7f come with their row. Any
# other name is refused before the build, with status 2; the driver
# (bench/bench_main.cpp) takes the same names.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}

# The fleet rows have a script and a build of their own, and run after the
# others named with them.
fleet=""
named=""
known="1 1s 2 3 4 5 5l 6 7 7l 8 9 9r 9d 9dl"
for row in "$@"; do
  case " $known " in
    *" $row "*) named="$named $row" ;;
    *)
      case $row in
        fleet | 10) fleet=1 ;;
        *) echo "bench/run.sh: no row \"$row\"; the rows are $known and fleet (10)" >&2; exit 2 ;;
      esac ;;
  esac
done
if [ -n "$fleet" ]; then
  # shellcheck disable=SC2086
  [ -z "$named" ] || ./bench/run.sh $named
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
