#!/bin/sh
# Builds the libFuzzer targets of tests/fuzz (clang, with AddressSanitizer
# and UndefinedBehaviorSanitizer) in their own build folder and runs each
# for SECONDS on a scratch copy of its seed corpus, several side by side.
# Fails when a target crashes, leaks, breaks one of its invariants, runs out
# of memory or takes longer than FUZZ_TIMEOUT seconds on one input, naming
# the reproducer (kept in <build>/artifacts/) and the command that replays
# it.
#   scripts/fuzz.sh [SECONDS] [TARGET...]     (default 60 s, every target)
#   TARGET is a file name of tests/fuzz without _fuzzer.cpp (port, bundle, ...)
#   FUZZ_BUILD=build-fuzz  JOBS=$(nproc) targets at once  FUZZ_TIMEOUT=10
#   QV_WERROR=ON  compiler warnings are errors (scripts/test.sh sets it)
# The build folder is configured through the "fuzz" preset of
# CMakePresets.json.
set -eu
cd "$(dirname "$0")/.."
ROOT=$(pwd)

# One target's run, started by the script itself for each target (below).
if [ -n "${QV_FUZZ_ONE:-}" ]; then
  target=$QV_FUZZ_ONE
  scratch=$(mktemp -d /tmp/qv-fuzz-XXXXXX)
  trap 'rm -rf "$scratch"' EXIT INT TERM
  cp -R "$ROOT/tests/fuzz/corpus/$target" "$scratch/corpus"
  log=$QV_FUZZ_LOGS/$target.log
  # A target's dictionary, tests/fuzz/<target>.dict, where it has one.
  dictionary=
  [ -f "$ROOT/tests/fuzz/$target.dict" ] && dictionary=-dict=$ROOT/tests/fuzz/$target.dict
  status=0
  # Each run starts in the scratch folder, where libFuzzer may leave files of
  # its own; reproducers go to the artifacts folder.
  (cd "$scratch" &&
   "$QV_FUZZ_BUILD/fuzz/fuzz_$target" -max_total_time="$QV_FUZZ_SECONDS" \
     -timeout="$QV_FUZZ_TIMEOUT" -print_final_stats=1 \
     -artifact_prefix="$QV_FUZZ_ARTIFACTS/$target-" ${dictionary:+"$dictionary"} corpus) \
    >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 runs in \2 s/p' "$log" |
         tail -n 1)
  coverage=$(sed -n 's/.*DONE .*cov: \([0-9]*\).*/\1/p' "$log" | tail -n 1)
  if [ "$status" -eq 0 ]; then
    echo "fuzz: $target: ${runs:-no count}, coverage ${coverage:-unknown}, no fault"
    exit 0
  fi
  reproducer=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
  {
    echo "== fuzz: $target failed (status $status); the end of $log:"
    tail -n 60 "$log"
    if [ -n "$reproducer" ]; then
      echo "fuzz: $target: reproducer $reproducer"
      echo "fuzz: replay with: $QV_FUZZ_BUILD/fuzz/fuzz_$target $reproducer"
    fi
  } >&2
  exit 1
fi

SECONDS_EACH=${1:-60}
[ $# -gt 0 ] && shift
case $SECONDS_EACH in
  ''|*[!0-9]*|0) echo "usage: fuzz.sh [SECONDS] [TARGET...] (SECONDS a whole number above 0)" >&2
                 exit 2 ;;
esac
BUILD=${FUZZ_BUILD:-build-fuzz}
case $BUILD in
  /*) ;;
  *) BUILD=$ROOT/$BUILD ;;
esac
JOBS=${JOBS:-$(nproc)}
TIMEOUT=${FUZZ_TIMEOUT:-10}

if [ $# -eq 0 ]; then
  for file in tests/fuzz/*_fuzzer.cpp; do
    name=${file#tests/fuzz/}
    set -- "$@" "${name%_fuzzer.cpp}"
  done
fi
for target in "$@"; do
  [ -f "tests/fuzz/${target}_fuzzer.cpp" ] || {
    echo "fuzz: no target $target (tests/fuzz/${target}_fuzzer.cpp)" >&2
    exit 2
  }
done

./scripts/setup.sh
# The build's output is shown only when it fails.
log=$(mktemp /tmp/qv-fuzz-build-XXXXXX)
if ! { cmake --preset fuzz -B "$BUILD" ${QV_WERROR:+"-DQV_WERROR=$QV_WERROR"} &&
       cmake --build "$BUILD" -j"$JOBS"; } >"$log" 2>&1; then
  cat "$log" >&2
  rm -f "$log"
  echo "fuzz: the build in $BUILD failed" >&2
  exit 2
fi
rm -f "$log"

mkdir -p "$BUILD/artifacts" "$BUILD/logs"
QV_FUZZ_BUILD=$BUILD
QV_FUZZ_SECONDS=$SECONDS_EACH
QV_FUZZ_TIMEOUT=$TIMEOUT
QV_FUZZ_ARTIFACTS=$BUILD/artifacts
QV_FUZZ_LOGS=$BUILD/logs
export QV_FUZZ_BUILD QV_FUZZ_SECONDS QV_FUZZ_TIMEOUT QV_FUZZ_ARTIFACTS QV_FUZZ_LOGS
# Reports stop at the first fault, with symbolised stacks.
ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS UBSAN_OPTIONS
if command -v llvm-symbolizer >/dev/null 2>&1; then
  ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
  export ASAN_SYMBOLIZER_PATH
fi

echo "fuzz: $# target(s), $SECONDS_EACH s each, $JOBS at once (logs in $BUILD/logs)"
status=0
printf '%s\n' "$@" | xargs -P "$JOBS" -I '{}' env QV_FUZZ_ONE='{}' "$ROOT/scripts/fuzz.sh" ||
  status=1
[ "$status" -eq 0 ] || echo "fuzz: a target failed; its reproducer is named above" >&2
exit $status
