#!/bin/sh
# The delta rows: the size of a delta against the whole build, the time to
# make it (ferrowick-publish's libzstd calls, level 19, long matching over
# 2^27 bytes) and to decode it as a host does (fetch::ApplyDelta), and the
# decoding's peak memory, for
#   a  two real builds a commit apart: the launcher and its download module,
#      with debug information (the Release preset's -g), built from
#      DELTA_COMMIT's parent and from DELTA_COMMIT (git archive into /tmp)
#   b  a synthetic 64 MiB pair, 1 % of it changed
#   bench/delta.sh [a] [b]          both when none is named
#   DELTA_COMMIT=8962b87  BUILD=build-bench  DELTA_MASSIF=1 (valgrind's
#   heap profile of the 64 MiB decoding, a few minutes more)
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${BUILD:-build-bench}
COMMIT=${DELTA_COMMIT:-8962b87}
rows=${*:-a b}
for row in $rows; do
  case $row in
    a | b) ;;
    *) echo "bench/delta.sh: no row \"$row\"; the rows are a and b" >&2; exit 2 ;;
  esac
done

./scripts/setup.sh
cmake --preset bench -B "$BUILD" >/dev/null
cmake --build "$BUILD" --target bench_delta -j4 >/dev/null
tool=$ROOT/$BUILD/bench/bench_delta
scratch=$(mktemp -d /tmp/qv-delta-bench-XXXXXX)
trap 'rm -rf "$scratch"' EXIT INT TERM

# The decoding of delta $3 against $1 into a new file, for the build $2:
# its peak resident memory (which counts the mapped copy and delta, pages
# of the page cache) and, with DELTA_MASSIF=1, the peak of its heap.
memory() {
  size=$(stat -c %s "$2")
  sha=$(sha256sum "$2" | cut -c 1-64)
  /usr/bin/time -f "  decoding: %M KiB peak resident (copy and delta mapped), %e s" \
    "$tool" apply "$1" "$3" "$size" "$sha"
  if [ "${DELTA_MASSIF:-0}" = 1 ]; then
    valgrind --tool=massif --massif-out-file="$scratch/massif" "$tool" apply "$1" "$3" "$size" \
      "$sha" 2>/dev/null
    peak=$(sed -n 's/^mem_heap_B=//p' "$scratch/massif" | sort -n | tail -n 1)
    echo "  decoding: heap peak $((peak / 1024)) KiB (massif)"
  fi
}

# The anchors for the pair $1 to $2: the zstd program's own delta, and the
# build compressed whole, as a repository could serve it instead.
anchors() {
  zstd -qq -f -19 --long=27 --patch-from="$1" "$2" -o "$scratch/anchor.zst"
  patch=$(stat -c %s "$scratch/anchor.zst")
  zstd -qq -f -19 --long=27 "$2" -o "$scratch/anchor.zst"
  whole=$(stat -c %s "$scratch/anchor.zst")
  echo "  anchors: zstd --patch-from=OLD NEW --long=27 -19 $patch bytes; the build alone, zstd -19, $whole bytes"
  rm -f "$scratch/anchor.zst"
}

# The build of $1 from the tree at $2 (built once into $2/build).
built() {
  if [ ! -d "$2/build" ]; then
    cmake --preset release -S "$2" -B "$2/build" -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$2/build" --target ferrowick ferrowick-fetch -j4 >/dev/null
  fi
  case $1 in
    ferrowick) echo "$2/build/bin/ferrowick" ;;
    *) cat "$2/build/paths/ferrowick-fetch" ;;
  esac
}

for row in $rows; do
  case $row in
    a)
      echo "row a: $COMMIT^ to $COMMIT ($(git log -1 --format=%s "$COMMIT" | cut -c 1-70)...)"
      for side in old new; do
        rev=$COMMIT
        [ "$side" = old ] && rev=$COMMIT^
        mkdir -p "$scratch/$side"
        git archive "$rev" | tar -x -C "$scratch/$side"
      done
      for target in ferrowick ferrowick-fetch; do
        old=$(built "$target" "$scratch/old")
        new=$(built "$target" "$scratch/new")
        echo " $target:"
        printf '  '
        "$tool" pair "$old" "$new" "$scratch/$target.delta"
        memory "$old" "$new" "$scratch/$target.delta"
        anchors "$old" "$new"
      done ;;
    b)
      echo "row b: a synthetic 64 MiB build, 1 % of it changed"
      "$tool" synthetic "$scratch"
      printf '  '
      "$tool" pair "$scratch/old" "$scratch/new" "$scratch/synthetic.delta"
      memory "$scratch/old" "$scratch/new" "$scratch/synthetic.delta"
      anchors "$scratch/old" "$scratch/new"
      rm -f "$scratch/old" "$scratch/new" ;;
  esac
done
