#!/bin/sh
# Builds the shared libreg_common and the download module and fails when
# either exports a name outside its contract, or lacks one of it:
#   libreg_common.so    the operations of reg_common.hpp, exactly as listed
#                       below (an operation added, removed or changed in the
#                       header changes the list, and the library's binary
#                       interface with it)
#   ferrowick-fetch.so  ferrowick_fetch_to_fd alone
# and when the library or the launcher needs libzstd, which the download
# module alone may load (its delta reader): the launcher's fast path loads
# the C library only.
# A folder without a build is configured through the "shared" preset of
# CMakePresets.json (BUILD_SHARED_LIBS=ON, no tests); an existing one must
# build the library shared, and keeps its settings but for QV_WERROR when
# that is given.
#   scripts/check-symbols.sh [BUILD_DIR]     (default build-shared)
#   QV_WERROR=ON|OFF  compiler warnings as errors or not (scripts/test.sh
#   sets it)
set -eu
cd "$(dirname "$0")/.."
BUILD=${1:-build-shared}
JOBS=${JOBS:-$(nproc)}

# The exported names as nm -D -C prints them, with the standard string, its
# vector and the JSON record written short.
LIBRARY_NAMES='reg_common::adapter_count_check(std::string const&)
reg_common::arm_check()
reg_common::check_controller_certificate(std::string const&)
reg_common::check_host(std::string const&, std::string const&)
reg_common::check_port(std::string const&, std::string const&, double)
reg_common::create_directory(std::string const&, unsigned int)
reg_common::create_file(std::string const&, std::string const&, std::string const&, unsigned int)
reg_common::dns_setup(std::string const&)
reg_common::download_bundle(std::string const&)
reg_common::download_qvhelp()
reg_common::get_adapter_list()
reg_common::get_oxa_product_metadata(std::string const&)
reg_common::get_yult_controller_version(std::string const&)
reg_common::ip_check(std::string const&)
reg_common::manage_services(std::string const&, std::string const&)
reg_common::parse_metadata(nlohmann::json const&, bool, std::string const&)
reg_common::remove_file(std::string const&)
reg_common::root_check()
reg_common::run_cmd(std::vector<std::string> const&, std::string const&)
reg_common::systemd_check()
reg_common::tunnler_adapter_check(std::optional<std::string> const&)
reg_common::ufw_add_rules(std::string const&, int, std::string const&, std::string const&, std::string const&)
reg_common::ufw_check()'
MODULE_NAMES='ferrowick_fetch_to_fd'

scratch=$(mktemp -d /tmp/qv-symbols-XXXXXX)
trap 'rm -rf "$scratch"' EXIT INT TERM

# The build's output is shown only when it fails.
if ! { if [ ! -f "$BUILD/CMakeCache.txt" ]; then
         cmake --preset shared -B "$BUILD" ${QV_WERROR:+"-DQV_WERROR=$QV_WERROR"}
       elif [ -n "${QV_WERROR:-}" ]; then
         cmake -S . -B "$BUILD" -DQV_WERROR="$QV_WERROR"
       fi &&
       cmake --build "$BUILD" -j"$JOBS" --target reg_common ferrowick-fetch ferrowick; } \
     >"$scratch/build.log" 2>&1; then
  cat "$scratch/build.log" >&2
  echo "check-symbols: the build in $BUILD failed" >&2
  exit 2
fi
library=$(cat "$BUILD/paths/reg_common")
module=$(cat "$BUILD/paths/ferrowick-fetch")
case $library in
  *.so*) ;;
  *) echo "check-symbols: $BUILD builds a static reg_common ($library);" \
          "configure it with -DBUILD_SHARED_LIBS=ON" >&2; exit 2 ;;
esac

# The names FILE defines for the dynamic linker, one a line, sorted.
exported() {
  nm -D --defined-only -C "$1" | sed -e 's/^[0-9a-f]* [A-Za-z] //' -e 's/ >/>/g' \
    -e 's/std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char>>/std::string/g' \
    -e 's/std::vector<std::string, std::allocator<std::string>>/std::vector<std::string>/g' \
    -e 's/nlohmann::json_abi[a-z0-9_]*::basic_json<std::map, std::vector, std::string, bool, long, unsigned long, double, std::allocator, nlohmann::json_abi[a-z0-9_]*::adl_serializer, std::vector<unsigned char, std::allocator<unsigned char>>>/nlohmann::json/g' |
    LC_ALL=C sort -u
}

# Compares what FILE exports with the expected names, printing the
# differences; fails when there is one.
check() {
  file=$1
  printf '%s\n' "$2" | LC_ALL=C sort -u >"$scratch/expected"
  exported "$file" >"$scratch/exported"
  extra=$(LC_ALL=C comm -13 "$scratch/expected" "$scratch/exported")
  missing=$(LC_ALL=C comm -23 "$scratch/expected" "$scratch/exported")
  [ -z "$extra" ] && [ -z "$missing" ] && {
    echo "check-symbols: $file exports exactly its contract (names: $(wc -l <"$scratch/expected"))"
    return 0
  }
  if [ -n "$extra" ]; then
    echo "check-symbols: $file exports names outside its contract:" >&2
    printf '%s\n' "$extra" | sed 's/^/  /' >&2
  fi
  if [ -n "$missing" ]; then
    echo "check-symbols: $file does not export:" >&2
    printf '%s\n' "$missing" | sed 's/^/  /' >&2
  fi
  return 1
}

status=0
check "$library" "$LIBRARY_NAMES" || status=1
check "$module" "$MODULE_NAMES" || status=1
for file in "$library" "$BUILD/bin/ferrowick"; do
  if readelf -dW "$file" | grep -q '(NEEDED).*\[libzstd'; then
    echo "check-symbols: $file needs libzstd, which the download module alone may load" >&2
    status=1
  else
    echo "check-symbols: $file needs no libzstd"
  fi
done
exit $status
