#!/bin/sh
# Times the launcher's fast path (a fresh cached copy: no network, no
# download module) against a minimal C launcher that only stats, spawns and
# waits, the same launcher in C++ linked as ferrowick is, and running the
# tool directly, in one hyperfine run.
# Everything runs in private mount and network namespaces with a tmpfs on
# /opt, so the host's /opt is never touched. The tool is a copy of /bin/true.
# bench/run.sh runs it as its row 1, once in each order of the commands.
#
#   bench/launcher_fast_path.sh          (RUNS=n, BUILD=folder to change)
#   REVERSED=1                           times the commands in reverse order
#   SETTINGS=1                           with a small settings file in place
#                                        (/etc/quorvane/ferrowick.conf), which
#                                        every start of ferrowick reads
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-bench}
RUNS=${RUNS:-3000}

if [ "${QV_BENCH_INSIDE:-}" != 1 ]; then
  ./scripts/setup.sh
  cmake --preset bench -B "$BUILD" >/dev/null
  cmake --build "$BUILD" --target ferrowick min_launcher min_launcher_cxx >/dev/null
  userns=""
  [ "$(id -u)" -eq 0 ] || userns="--map-root-user"
  # shellcheck disable=SC2086
  QV_BENCH_INSIDE=1 BUILD="$BUILD" RUNS="$RUNS" exec unshare $userns --mount --net "$0"
fi

mount -t tmpfs -o mode=0755 tmpfs /opt
mkdir -m 0755 /opt/quorvane
cp /bin/true /opt/quorvane/.fwick
if [ "${SETTINGS:-}" = 1 ]; then
  # The test sandbox (bench/run.sh) has an /etc/quorvane of its own, which
  # the rows after this one share: a tmpfs private to this namespace is laid
  # over it, so that the settings file goes with the namespace. On a host
  # without one, an overlay on /etc, private to this namespace, holds it, its
  # changes kept in a tmpfs.
  if [ -d /etc/quorvane ]; then
    mount -t tmpfs -o mode=0755 tmpfs /etc/quorvane
  else
    mkdir -p /run/qv-bench-etc
    mount -t tmpfs -o mode=0755 tmpfs /run/qv-bench-etc
    mkdir /run/qv-bench-etc/upper /run/qv-bench-etc/work
    mount -t overlay overlay \
      -o lowerdir=/etc,upperdir=/run/qv-bench-etc/upper,workdir=/run/qv-bench-etc/work /etc
    mkdir -m 0755 /etc/quorvane
  fi
  printf '%s\n' "# a fleet's settings" "max_age = 86400" "on_failure = run-copy" \
    "stale_limit = 604800" "mirrors = https://mirror-a.example https://mirror-b.example:8443" \
    "retries = 2" >/etc/quorvane/ferrowick.conf
  chmod 0644 /etc/quorvane/ferrowick.conf
  echo "settings: /etc/quorvane/ferrowick.conf, $(wc -c </etc/quorvane/ferrowick.conf) bytes"
fi

needed=$(readelf -d "$BUILD/bin/ferrowick" | sed -n "s/.*NEEDED.*\[\(.*\)\]/\1/p" | tr "\n" " ")
echo "ferrowick needs: $needed"
LD_DEBUG=libs "$BUILD/bin/ferrowick" 2>&1 | grep -E 'curl|ssl|crypto|archive|spdlog' &&
  { echo "fast path loaded download libraries" >&2; exit 1; }

set -- --command-name "ferrowick (fresh copy)" "$BUILD/bin/ferrowick" \
  --command-name "minimal C launcher" "$BUILD/bench/min_launcher" \
  --command-name "minimal C++ launcher" "$BUILD/bench/min_launcher_cxx" \
  --command-name "tool directly" /opt/quorvane/.fwick
[ "${REVERSED:-}" != 1 ] ||
  set -- "${10}" "${11}" "${12}" "$7" "$8" "$9" "$4" "$5" "$6" "$1" "$2" "$3"
csv="$BUILD/launcher_fast_path.csv"
hyperfine --shell=none --warmup 200 --runs "$RUNS" --export-csv "$csv" \
  --export-json "$BUILD/launcher_fast_path.json" "$@"

awk -F, 'NR > 1 { median[$1] = $4 * 1000; name[NR - 1] = $1 }
  END {
    for (i = 1; i <= 4; ++i) printf "median %-24s %8.3f ms\n", name[i], median[name[i]]
    printf "ratio ferrowick / minimal C launcher: %.3f (target <= 1.25)\n",
      median["ferrowick (fresh copy)"] / median["minimal C launcher"]
  }' "$csv"
