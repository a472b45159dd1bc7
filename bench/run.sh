#!/bin/sh
# Builds the benchmarks (Release, in their own build folder, configured by
# the "bench" preset of CMakePresets.json) and runs every row inside the
# test sandbox, printing both sides' medians and the ratio.
#
#   bench/run.sh [ROW...]               rows 1 to 9, all when none is given
#   BENCH_CPUS=0,1 bench/run.sh         everything pinned to those CPUs
#   BUILD=folder                        build folder (default build-bench)
#
# A row is named by its number: 1 to 9, or 5l (row 5 under an address-space
# limit, which 5 runs too) and 7l (row 7 on a shaped link, which 7 runs too).
# The lettered figures 2b, 3b, 5f, 5m, 7b and 7f come with their row. Any
# other name is refused before the build, with status 2; the driver
# (bench/bench_main.cpp) takes the same names.
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}

rows="1 2 3 4 5 5l 6 7 7l 8 9"
for row in "$@"; do
  case " $rows " in
    *" $row "*) ;;
    *) echo "bench/run.sh: no row \"$row\"; the rows are $rows" >&2; exit 2 ;;
  esac
done

./scripts/setup.sh
cmake --preset bench -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target bench_driver -j4 >/dev/null

pin=""
[ -z "${BENCH_CPUS:-}" ] || pin="taskset -c $BENCH_CPUS"
echo "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs online," \
  "$(free -m | awk '/^Mem:/ { print $2 }') MiB memory; pinned to: ${BENCH_CPUS:-none}"
# shellcheck disable=SC2086
exec $pin "$BUILD/bench/bench_driver" "$@"
