#!/bin/sh
# Checks that the version is the same in CMakeLists.txt, debian/changelog
# and CHANGELOG.md (scripts/check-version.sh). Installs what is needed, checks
# that every tracked C and C++ file is laid out as .clang-format says and
# that shellcheck finds nothing in the shell scripts, builds everything and
# runs every test suite, each inside its own sandbox (private mount and
# network namespaces). Then checks
# the Release build's hardening and its install (examples/ built against a
# scratch install); builds the shared library without tests and checks the
# names it and the download module export, and its install; builds the fuzz
# targets with clang and runs each for a short bounded time on its seeds
# (scripts/fuzz.sh); and builds and runs the whole suite a second time with
# AddressSanitizer, UndefinedBehaviorSanitizer, LeakSanitizer and libstdc++'s
# assertions, failing on any report, but for the package suite. That suite
# (label package) builds the Debian packages once per run, with
# dpkg-buildpackage from a copy of the tree in its scratch folder (the
# checkout stays as it was), up to 6 jobs and DEB_BUILD_OPTIONS=nocheck:
# 40 to 50 s on 6 CPUs, about 100 s on 2; the packages hold a Release build
# whatever the build folder, so a sanitized run would build and check the
# same packages again. Each build folder is configured through
# its preset of CMakePresets.json (release, shared, fuzz, sanitize); with
# CI=true (.ci/run) compiler warnings are errors in all of them (QV_WERROR).
#   BUILD=build  SHARED_BUILD=build-shared  FUZZ_BUILD=build-fuzz
#   SANITIZE_BUILD=build-sanitize  JOBS=$(nproc)
#   QV_FUZZ_SECONDS=15 (each target's run)  QV_SKIP_FUZZ=1 leaves out the fuzz
#   runs, QV_SKIP_SANITIZE=1 the last pass.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/check-version.sh
# The Debian root that the systemd suite boots, made once per machine and
# kept (as root only: elsewhere that suite skips, saying why).
[ "$(id -u)" -ne 0 ] || ./scripts/make-test-root.sh
BUILD=${BUILD:-build}
SHARED_BUILD=${SHARED_BUILD:-build-shared}
FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz}
SANITIZE_BUILD=${SANITIZE_BUILD:-build-sanitize}
JOBS=${JOBS:-$(nproc)}
QV_WERROR=OFF
[ "${CI:-}" = true ] && QV_WERROR=ON
export QV_WERROR

# The tracked C and C++ files, NUL-separated; outside a git checkout, those
# of the tree but the build folders.
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z -- '*.cpp' '*.hpp' '*.c' '*.h'
  else
    find . \( -path './build*' -o -path ./.git \) -prune -o -type f \
      \( -name '*.cpp' -o -name '*.hpp' -o -name '*.c' -o -name '*.h' \) -print0
  fi
}
# The layout and the scripts are checked first, as they take seconds.
sources | xargs -0 clang-format --dry-run -Werror
shellcheck scripts/*.sh bench/*.sh .ci/run

cmake --preset release -B "$BUILD" -DQV_WERROR="$QV_WERROR"
cmake --build "$BUILD" -j"$JOBS"
ctest --test-dir "$BUILD" --output-on-failure -j"$JOBS"
./scripts/check-hardening.sh "$BUILD/bin/ferrowick" "$BUILD/bin/ferrowickctl" \
  "$(cat "$BUILD/paths/ferrowick-fetch")" "$BUILD/bin/ferrowick-publish"
./scripts/check-example.sh "$BUILD"

JOBS=$JOBS ./scripts/check-symbols.sh "$SHARED_BUILD"
cmake --build "$SHARED_BUILD" -j"$JOBS"
./scripts/check-example.sh "$SHARED_BUILD"

if [ "${QV_SKIP_FUZZ:-0}" != 1 ]; then
  FUZZ_BUILD=$FUZZ_BUILD JOBS=$JOBS ./scripts/fuzz.sh "${QV_FUZZ_SECONDS:-15}"
fi

[ "${QV_SKIP_SANITIZE:-0}" = 1 ] && exit 0

# Every instrumented process, the forked children of the tests and the
# launchers they start included, writes its reports into the log folder;
# any file there fails the run, whatever the test made of the process's end.
cmake --preset sanitize -B "$SANITIZE_BUILD" -DQV_WERROR="$QV_WERROR"
cmake --build "$SANITIZE_BUILD" -j"$JOBS"
case $SANITIZE_BUILD in
  /*) logs=$SANITIZE_BUILD/sanitizer-logs ;;
  *) logs=$(pwd)/$SANITIZE_BUILD/sanitizer-logs ;;
esac
rm -rf "$logs"
mkdir -p "$logs"
status=0
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:log_path=$logs/asan" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
  ctest --test-dir "$SANITIZE_BUILD" --output-on-failure -j"$JOBS" -LE package || status=$?
for report in "$logs"/*; do
  [ -e "$report" ] || continue
  echo "== sanitizer report $report" >&2
  cat "$report" >&2
  status=1
done
exit $status
