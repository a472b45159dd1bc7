#!/bin/bash
# The fleet rows: N hosts started at once against one artifact repository,
# first straight against the origin, then through a caching tier in front of
# it. Each host is a network namespace on one bridge with a mount namespace
# of its own, in which /opt/quorvane is the host's own folder (on the disk,
# under a scratch folder), /etc/machine-id an id of its own, the trust store
# the run's CA alone and /etc/hosts the run's names; it runs the launcher of
# the "fleet" preset, built with a release key made for the run (and, but
# for the build run, a channel key made for the run). The origin is nginx
# serving a 64 MiB tool and its .minisig over TLS; the tier is nginx with
# proxy_cache as a TLS reverse proxy. FLEET_RUN chooses the cases:
#
#   build    (the default) the build alone, signed:
#              (a) every copy missing, (b) every copy a day old and the
#              tool unchanged, (c) as (b) with the tool changed.
#   record   with release records: the origin serves fwick.release and
#            fwick.release.minisig with "Cache-Control: max-age=300" (the
#            README's advice; FLEET_RECORD_MAX_AGE to change), and every
#            build, record and renewal is published with ferrowick-publish
#            (built from the tree, the run's channel key):
#              (a) every copy missing, (b) every copy a day old and the
#              record renewed, (c) every copy a day old and a new build
#              published, (d) every copy a day old again, at once (through
#              the tier, within the tier's cache period of the record).
#            Through the tier the script waits out the record's cache
#            period before (b) and (c), as a day passing does.
#   rollout  with release records, straight against the origin only: (a)
#            every copy missing, then a new build at --rollout 500, 5000
#            and 10000 (the same salt, --renew) with every copy a day old
#            before each, then a halt: a record naming the previous build
#            at BP 10000 and revoking the new one, and refresh rounds (every
#            copy a day old, a storm) until every host that took the new
#            build runs the previous one again, FLEET_HALT_ROUNDS at most
#            (3). Printed at each step: the hosts that hold the new build
#            against what BP promises and against each host's bucket
#            worked out from its id and the record's salt.
#   delta    with release records and builds 1 % apart: (a) every copy
#            missing, (c) every copy a day old and a new build published
#            without deltas, (e) the same with the new build's delta from
#            the one before (ferrowick-publish --delta-from).
#
# Printed per case: the hosts' median and 99th-percentile start-to-tool
# times (start: just before the launcher is started; tool: the tool's first
# line, both CLOCK_REALTIME), the CPU time the launchers and the tools used,
# the requests and bytes that the origin and the tier logged and, with
# records, what the hosts' status files say (result, build, delta). Their
# access logs are kept in $BUILD/fleet-logs/.
#
#   bench/fleet.sh [N...]            50 100 200 when none given (N <= 250)
#   FLEET_RUN=record bench/fleet.sh 200     the record's cases at 200 hosts
#   FLEET_CPUS=0-7 bench/fleet.sh    the whole run pinned to those CPUs
#   FLEET_WAYS="origin tier"         which ways to run (default both; the
#                                    rollout run goes straight only)
#   FLEET_TIER=plain                 the tier one proxy_cache (default: a
#                                    front keyed by ten-second windows of
#                                    the clock before a revalidating store)
#   FLEET_TIER_VALID=10              seconds the plain tier holds an answer
#   FLEET_RECORD_MAX_AGE=300         the max-age the origin gives records
#   FLEET_HALT_ROUNDS=3              the halt's refresh rounds, at most
#   BUILD=folder                     the launcher's build folder (build-fleet)
#
# Everything runs in namespaces the script makes: an outer mount and network
# namespace holds the bridge, and the origin, the tier and every host are
# network namespaces on it; nothing reaches the machine's own network.
# Every wait is bounded, and the namespaces, the servers and the scratch
# folder are removed when the script ends or is interrupted (INT, TERM).
set -eu
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build-fleet}
MAX_HOSTS=250
TOOL_SIZE=$((64 * 1024 * 1024))
TOOL_ROUTE=artifactory/ferrowick/fwick/release/linux/latest/fwick
HOST_LIMIT_SECONDS=300   # one host's launcher, at most
READY_LIMIT_TENTHS=600   # the hosts' getting ready for a storm, at most

say() { printf '%s\n' "$*"; }
die() { printf 'fleet: %s\n' "$*" >&2; exit 2; }

# --- outside: build the launcher with the run's key, enter the namespaces ---

RUN=${FLEET_RUN:-build}
case $RUN in
  build | record | rollout | delta) ;;
  *) die "FLEET_RUN is build, record, rollout or delta, not \"$RUN\"" ;;
esac

if [ "${QV_FLEET_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || die "run as root: the hosts are network namespaces"
  # Each host's id is bound over this machine's /etc/machine-id.
  [ -f /etc/machine-id ] || die "no /etc/machine-id to bind the hosts' ids over"
  sizes=${*:-50 100 200}
  for n in $sizes; do
    case $n in '' | *[!0-9]*) die "not a number of hosts: $n" ;; esac
    if [ "$n" -lt 1 ] || [ "$n" -gt $MAX_HOSTS ]; then die "between 1 and $MAX_HOSTS hosts: $n"; fi
    [ "$n" -le "${most:-0}" ] || most=$n
  done
  # A second rollout would have to halt back to a build the first halt
  # revoked, which every later record keeps revoked.
  [ "$RUN" != rollout ] || [ "$(echo "$sizes" | wc -w)" -eq 1 ] ||
    die "the rollout run takes one number of hosts"
  # Each host holds its copy, and in (c) the new one beside it until the
  # rename, after which the old one stays as the previous copy; a second
  # change (the rollout's halt, the delta's second build) has three at once.
  # The tier holds a few copies more.
  copies=2
  [ "$RUN" = build ] || [ "$RUN" = record ] || copies=3
  need=$(((copies * most + 8) * TOOL_SIZE / 1024))
  free=$(df --output=avail -k /var/tmp | tail -1)
  [ "$free" -ge "$need" ] || die "$((need >> 20)) GiB free needed under /var/tmp, $((free >> 20)) GiB there"
  ./scripts/setup.sh
  scratch=$(mktemp -d /var/tmp/qv-fleet.XXXXXX)
  trap 'rm -rf "$scratch"' EXIT
  trap 'exit 130' INT TERM
  chmod 0755 "$scratch"
  mkdir -m 0700 "$scratch/keys"
  minisign -G -W -p "$scratch/keys/release.pub" -s "$scratch/keys/release.sec" >/dev/null
  key=$(sed -n 2p "$scratch/keys/release.pub")
  channel=""
  targets=ferrowick
  if [ "$RUN" != build ]; then
    minisign -G -W -p "$scratch/keys/channel.pub" -s "$scratch/keys/channel.sec" >/dev/null
    channel=$(sed -n 2p "$scratch/keys/channel.pub")
    targets="ferrowick ferrowick-publish"
  fi
  cmake --preset fleet -B "$BUILD" -DQV_RELEASE_PUBLIC_KEYS="$key" \
    -DQV_CHANNEL_PUBLIC_KEYS="$channel" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$BUILD" --target $targets -j4 >/dev/null
  pin=""
  [ -z "${FLEET_CPUS:-}" ] || pin="taskset -c $FLEET_CPUS"
  say "machine: $(lscpu | sed -n 's/^Model name: *//p'), $(nproc) CPUs online," \
    "$(free -m | awk '/^Mem:/ { print $2 }') MiB memory; pinned to: ${FLEET_CPUS:-none};" \
    "load: $(cut -d' ' -f1-3 /proc/loadavg); run: $RUN"
  status=0
  # shellcheck disable=SC2086
  QV_FLEET_INSIDE=1 FLEET_SCRATCH="$scratch" BUILD="$BUILD" FLEET_RUN="$RUN" \
    $pin unshare --mount --net --propagation private "$(pwd)/bench/fleet.sh" $sizes || status=$?
  exit $status
fi

# --- inside the outer namespaces ---

S=$FLEET_SCRATCH
LAUNCHER=$(pwd)/$BUILD/bin/ferrowick
LOGS=$(pwd)/$BUILD/fleet-logs
TIER=${FLEET_TIER:-collapsed}
TIER_VALID=${FLEET_TIER_VALID:-10}
WAYS=${FLEET_WAYS:-origin tier}
[ "$RUN" != rollout ] || WAYS=origin
PUBLISH=$(pwd)/$BUILD/bin/ferrowick-publish
P=$S/publish   # the publisher's folder, uploaded to the origin's
RECORD_MAX_AGE=${FLEET_RECORD_MAX_AGE:-300}
HALT_ROUNDS=${FLEET_HALT_ROUNDS:-3}
for value in "$RECORD_MAX_AGE" "$HALT_ROUNDS" "$TIER_VALID"; do
  case $value in '' | *[!0-9]*) die "not a number: $value" ;; esac
done
ORIGIN_IP=10.88.0.1
TIER_IP=10.88.0.2
made_hosts=0
version=0
storm_began=0
storm_released=0
halt_left=0

# Copies the servers' logs out of the scratch folder, also when the run
# fails.
keep_logs() {
  mkdir -p "$LOGS"
  local log
  for log in origin/access.log origin/error.log tier/access.log tier/store.log tier/error.log; do
    [ ! -e "$S/$log" ] || cp "$S/$log" "$LOGS/${log%/*}-${log#*/}"
  done
}

cleanup() {
  set +e
  keep_logs
  for role in origin tier; do
    [ -s "$S/$role/nginx.pid" ] && kill "$(cat "$S/$role/nginx.pid")" 2>/dev/null
  done
  sleep 0.2
  # What still runs in the run's namespaces (a host's launcher, when the run
  # is ended during a storm) is ended with them.
  local name pids
  for name in origin tier $(seq -f h%g "$made_hosts"); do
    pids=$(ip netns pids "$name" 2>/dev/null)
    # shellcheck disable=SC2086
    [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
    ip netns del "$name" 2>/dev/null
  done
  ip link del fleet0 2>/dev/null
  umount -l /opt /run /etc/hosts /etc/ssl/certs/ca-certificates.crt /etc/quorvane 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The private views: /opt holds an empty /opt/quorvane for the hosts' folders
# to be bound over, /run a /run/netns of this run, /etc/hosts the run's
# names (the repository's name is rewritten per way), the trust store the
# run's CA. A settings folder of this machine's own is covered by an empty
# one, so that the hosts run with the launcher's defaults.
mount -t tmpfs -o mode=0755 tmpfs /opt
mkdir -m 0755 /opt/quorvane
[ ! -d /etc/quorvane ] || mount -t tmpfs -o mode=0755 tmpfs /etc/quorvane
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -m 0755 /run/netns

make_certificates() {
  local dir=$S/tls
  mkdir -m 0700 "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=fleet benchmark CA" -keyout "$dir/ca.key" -out "$dir/ca.crt" 2>/dev/null
  local name
  for name in origin tier; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$name.fleet.test" \
      -keyout "$dir/$name.key" -out "$dir/$name.csr" 2>/dev/null
    printf 'subjectAltName=DNS:%s.fleet.test,DNS:artifacts.fleet.test\n' "$name" >"$dir/$name.ext"
    openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.crt" -CAkey "$dir/ca.key" \
      -CAcreateserial -days 2 -extfile "$dir/$name.ext" -out "$dir/$name.crt" 2>/dev/null
  done
  chmod 0644 "$dir/ca.crt"
  cp "$dir/ca.crt" "$S/ca-certificates.crt"
  mount --bind "$S/ca-certificates.crt" /etc/ssl/certs/ca-certificates.crt
}

# Points artifacts.fleet.test at ip (the origin's or the tier's) for every
# host; the file is rewritten in place, so the bind mount holds.
point_repository_at() {
  printf '127.0.0.1 localhost\n%s origin.fleet.test\n%s tier.fleet.test\n%s artifacts.fleet.test\n' \
    $ORIGIN_IP $TIER_IP "$1" >"$S/etc-hosts"
}

make_bridge() {
  ip link set lo up
  ip link add fleet0 type bridge
  ip link set fleet0 up
}

# Makes network namespace name with address ip on the bridge.
make_node() {
  local name=$1 ip=$2
  ip netns add "$name"
  ip link add "v$name" type veth peer name eth0 netns "$name"
  ip link set "v$name" master fleet0 up
  ip -n "$name" addr add "$ip/16" dev eth0
  ip -n "$name" link set eth0 up
  ip -n "$name" link set lo up
}

make_hosts() {
  local i
  for ((i = made_hosts + 1; i <= $1; i++)); do
    make_node "h$i" "10.88.1.$i"
    mkdir -m 0755 "$S/hosts/$i"
    # The host's id, as systemd writes /etc/machine-id.
    od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$S/ids/$i"
    echo >>"$S/ids/$i"
    made_hosts=$i
  done
}

# Writes the tool of the next version into $S/stage, 64 MiB (a script that
# records when it starts and exits, then bytes it never reads: random, or in
# the delta run after the first version the previous version's with 1 % of
# them changed, 1024 runs of 656 bytes), and signs it with the release key.
make_tool() {
  version=$((version + 1))
  local stage=$S/stage
  rm -rf "$stage"
  mkdir -m 0755 "$stage"
  cat >"$stage/fwick" <<EOF
#!/bin/bash
# The fleet benchmark's tool, version $version: notes when it started.
printf '%s v$version\n' "\$EPOCHREALTIME" >/opt/quorvane/fleet-started
exit 0
EOF
  local head k
  head=$(stat -c %s "$stage/fwick")
  if [ "$RUN" = delta ] && [ -e "$S/body" ]; then
    for ((k = 0; k < 1024; k++)); do
      dd if=/dev/urandom of="$S/body" bs=656 count=1 seek=$((k * 65536 + version * 977)) \
        oflag=seek_bytes conv=notrunc status=none
    done
  else
    head -c $((TOOL_SIZE - head)) /dev/urandom >"$S/body"
  fi
  head -c $((TOOL_SIZE - head)) "$S/body" >>"$stage/fwick"
  chmod 0755 "$stage/fwick"
  minisign -S -W -s "$S/keys/release.sec" -m "$stage/fwick" -x "$stage/fwick.minisig" >/dev/null
  chmod 0644 "$stage/fwick.minisig"
  printf '%s v%s\n' "$(sha256sum "$stage/fwick" | cut -c 1-64)" $version >>"$S/versions"
}

# The SHA-256 of version v's tool.
sha_of() { awk -v v="v$1" '$2 == v { print $1 }' "$S/versions"; }

# Puts the staged tool and its signature into the origin's folder, each
# replaced whole: the build run's way to publish.
next_tool() {
  make_tool
  local dir=$S/origin/www/${TOOL_ROUTE%/*}
  mv "$S/stage/fwick.minisig" "$dir/fwick.minisig"
  mv "$S/stage/fwick" "$dir/fwick"
}

# Copies what the publisher's folder holds to the origin's, in the README's
# order: the build and its .minisig, the deltas the record lists, then the
# record's signature and the record last. A file is replaced whole, and
# only when it changed (so that a renewal leaves the build's ETag alone).
upload() {
  local dir=$S/origin/www/${TOOL_ROUTE%/*} name
  for name in fwick fwick.minisig \
    $(sed -n 's/^delta \([0-9a-f]*\) .*/fwick.delta-\1/p' "$P/fwick.release") \
    fwick.release.minisig fwick.release; do
    [ -e "$P/$name" ] || continue
    ! cmp -s "$P/$name" "$dir/$name" || continue
    cp "$P/$name" "$dir/.$name.up"
    chmod 0644 "$dir/.$name.up"
    mv "$dir/.$name.up" "$dir/$name"
  done
}

# Runs ferrowick-publish in the publisher's folder with the run's channel
# key and options, prints its line and uploads.
publisher() {
  local line
  line=$("$PUBLISH" --key "$S/keys/channel.sec" --out "$P" "$@") ||
    die "ferrowick-publish $* failed"
  say "    published: ${line#ferrowick-publish: "$P"/}"
  local from size
  while read -r from size; do
    say "    delta from $(echo "$from" | versions_named): $size bytes"
  done < <(sed -n 's/^delta \([0-9a-f]*\) [0-9a-f]* \([0-9]*\)$/\1 \2/p' "$P/fwick.release")
  upload
}

# Publishes version v's tool (kept in $S/tools) with the publisher's
# options; no deltas unless the options ask for them (the publisher's
# kept builds are removed first, so that it makes none of its own).
publish_version() {
  local v=$1
  shift
  rm -rf "$P/builds"
  cp "$S/tools/v$v.minisig" "$P/fwick.minisig"
  ln -f "$S/tools/v$v" "$P/fwick"
  publisher --build "$P/fwick" --release-key "$(sed -n 2p "$S/keys/release.pub")" "$@"
  rm -rf "$P/builds"
}

# Makes the next tool and publishes it with the publisher's options.
publish_next() {
  make_tool
  mv "$S/stage/fwick" "$S/tools/v$version"
  mv "$S/stage/fwick.minisig" "$S/tools/v$version.minisig"
  publish_version $version "$@"
  # The tools a later step may still publish or make deltas from.
  local old
  for old in "$S"/tools/v*; do
    case ${old##*/v} in
      "$version" | "$((version - 1))" | *.minisig) ;;
      *) rm -f "$old" ;;
    esac
  done
}

# The origin's answers for the release record and its signature: a short
# cache lifetime, as the README advises, so that a renewed record reaches the
# hosts through a tier within it.
records_served() {
  [ "$RUN" != build ] || return 0
  printf '%s\n' "location ~ \\.release(\\.minisig)?\$ {
        add_header Cache-Control \"max-age=$RECORD_MAX_AGE\";
      }"
}

# The tier's cache folders (empty) and temporary folder, its workers'.
make_cache_folders() {
  local name
  for name in "$@"; do
    rm -rf "${S:?}/tier/$name"
    mkdir -p "$S/tier/$name"
    chown www-data: "$S/tier/$name"
  done
  chown www-data: "$S/tier/tmp"
}

# The tier's settings for asking the origin: TLS, the origin's certificate
# checked against the run's CA, connections kept.
asks_origin() {
  printf '%s\n' "proxy_pass https://origin.fleet.test;
        proxy_http_version 1.1;
        proxy_set_header Connection \"\";
        proxy_ssl_verify on;
        proxy_ssl_trusted_certificate $S/tls/ca.crt;
        proxy_ssl_server_name on;
        proxy_ssl_session_reuse on;"
}

# The origin as the tier's upstream, and the start of the tier's server
# that the hosts reach (its locations follow).
tier_server() {
  printf '%s\n' "upstream origin.fleet.test {
      server $ORIGIN_IP:443;
      keepalive 16;
    }
    server {
      listen $TIER_IP:443 ssl;
      server_name tier.fleet.test artifacts.fleet.test;
      ssl_certificate $S/tls/tier.crt;
      ssl_certificate_key $S/tls/tier.key;"
}

# One request at a time fills a new element; the others wait for it.
locks() {
  printf '%s\n' "proxy_cache_lock on;
        proxy_cache_lock_timeout 120s;
        proxy_cache_lock_age 120s;"
}

# Writes the nginx configuration of role (origin or tier) and starts it in
# its namespace.
start_server() {
  local role=$1 dir=$S/$1
  mkdir -p "$dir/tmp"
  local site
  if [ "$role" = origin ]; then
    site="
    server {
      listen $ORIGIN_IP:443 ssl;
      server_name origin.fleet.test artifacts.fleet.test;
      ssl_certificate $S/tls/origin.crt;
      ssl_certificate_key $S/tls/origin.key;
      root $dir/www;
      location / { }
      $(records_served)
    }"
  elif [ "$TIER" = plain ]; then
    make_cache_folders cache
    site="
    proxy_cache_path $dir/cache levels=1:2 keys_zone=fleet:10m max_size=4g inactive=1h
                     use_temp_path=off;
    $(tier_server)
      location / {
        $(asks_origin)
        proxy_cache fleet;
        proxy_cache_key \$request_uri;
        $(locks)
        proxy_cache_revalidate on;
        proxy_cache_valid 200 ${TIER_VALID}s;
      }
    }"
  else
    make_cache_folders front store
    # The front's answers are keyed by the ten-second window of the clock,
    # so the first request of a window is for a new element, behind which
    # proxy_cache_lock holds the others; nginx holds no request behind the
    # revalidation of an element it already has. The store alone asks the
    # origin, revalidating what it holds.
    site="
    proxy_cache_path $dir/front levels=1:2 keys_zone=front:10m max_size=4g inactive=30s
                     use_temp_path=off;
    proxy_cache_path $dir/store levels=1:2 keys_zone=store:10m max_size=4g inactive=1h
                     use_temp_path=off;
    map \$msec \$fleet_window {
      \"~^(?<window>[0-9]+)[0-9]\\.\" \$window;
    }
    upstream store {
      server 127.0.0.1:8080;
      keepalive 16;
    }
    $(tier_server)
      location / {
        proxy_pass http://store;
        proxy_http_version 1.1;
        proxy_set_header Connection \"\";
        proxy_cache front;
        proxy_cache_key \"\$request_uri \$fleet_window\";
        $(locks)
        proxy_cache_valid 200 10s;
      }
    }
    server {
      listen 127.0.0.1:8080;
      access_log $dir/store.log fleet;
      location / {
        $(asks_origin)
        proxy_cache store;
        proxy_cache_key \$request_uri;
        $(locks)
        proxy_cache_revalidate on;
        proxy_cache_valid 200 1s;
      }
    }"
  fi
  cat >"$dir/nginx.conf" <<EOF
worker_processes 4;
worker_rlimit_nofile 16384;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 4096; }
http {
  default_type application/octet-stream;
  log_format fleet '\$msec \$remote_addr "\$request" \$status \$bytes_sent \$request_time '
                   'cache=\$upstream_cache_status upstream=\$upstream_status '
                   'upstream_bytes=\$upstream_bytes_received';
  access_log $dir/access.log fleet;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 10000;
  # A host of this one machine that waits on the shared disk may not read
  # for over a minute, nginx's own limit (it then ends the answer).
  send_timeout ${HOST_LIMIT_SECONDS}s;
  ssl_protocols TLSv1.2 TLSv1.3;
  ssl_session_cache shared:$role:10m;
  client_body_temp_path $dir/tmp/body;
  proxy_temp_path $dir/tmp/proxy;
  fastcgi_temp_path $dir/tmp/fastcgi;
  uwsgi_temp_path $dir/tmp/uwsgi;
  scgi_temp_path $dir/tmp/scgi;
  $site
}
EOF
  ip netns exec "$role" nginx -e "$dir/error.log" -c "$dir/nginx.conf"
  local tries
  for ((tries = 0; tries < 50; tries++)); do
    [ -s "$dir/nginx.pid" ] && return 0
    sleep 0.1
  done
  die "nginx ($role) did not start: $(tail -3 "$dir/error.log")"
}

stop_server() {
  local dir=$S/$1 tries
  [ -s "$dir/nginx.pid" ] || return 0
  kill -QUIT "$(cat "$dir/nginx.pid")"
  for ((tries = 0; tries < 100; tries++)); do
    [ -e "$dir/nginx.pid" ] || return 0
    sleep 0.1
  done
  die "nginx ($1) did not stop"
}

# Empties every host's folder: a host that never ran the launcher.
clear_copies() {
  local i
  for ((i = 1; i <= $1; i++)); do find "$S/hosts/$i" -mindepth 1 -delete; done
}

# Sets every host's copy a day and more back, its identity in the state
# moved along (setting the time moves the copy's change time, which the
# launcher would take for a change by someone else), as a day passing
# leaves them.
age_copies() {
  local i dir
  for ((i = 1; i <= $1; i++)); do
    dir=$S/hosts/$i
    rm -f "$dir/fleet-started"
    if [ ! -e "$dir/.fwick" ] || [ ! -e "$dir/.fwick.state" ]; then
      say "    host $i has no copy to age: it fetches the tool whole"
      continue
    fi
    touch -m -d @1000000000 "$dir/.fwick"
    sed -i "s/^change-time .*/change-time $(stat -c %.9Z "$dir/.fwick")/" "$dir/.fwick.state"
  done
}

# Prints how long this machine's one disk takes to have n files of count
# blocks of bs bytes written and flushed at once by dd, as n launchers write
# and flush their copies (or, answered with a 304, their states): the floor
# of a storm's start-to-tool times here, where every host shares the disk.
disk_floor() {
  local n=$1 count=$2 bs=$3 i began
  began=$EPOCHREALTIME
  for ((i = 1; i <= n; i++)); do
    timeout 120 dd if=/dev/zero of="$S/hosts/$i/floor" bs="$bs" count="$count" conv=fsync \
      status=none &
  done
  wait
  echo "$EPOCHREALTIME $began" | awk '{ printf "%.3f s", $1 - $2 }'
  rm -f "$S"/hosts/*/floor
}

# Starts host i's launcher once the storm is released: it binds the host's
# folder at /opt/quorvane, says it is ready, waits for the shared lock on
# $S/go (the storm's start), notes the time, runs the launcher and notes the
# CPU time that the launcher and the tool used.
run_host() {
  local i=$1
  # shellcheck disable=SC2016 # the script's own variables, expanded by the host's bash
  timeout -s KILL $HOST_LIMIT_SECONDS ip netns exec "h$i" bash -c '
    mount --bind "$1/hosts/$2" /opt/quorvane || exit 90
    mount --bind "$1/ids/$2" /etc/machine-id || exit 90
    : >"$1/rec/$2.ready"
    exec 9<"$1/go"
    flock -s 9 || exit 91
    exec 9<&-
    printf "%s\n" "$EPOCHREALTIME" >"$1/rec/$2.start"
    status=0
    "$3" || status=$?
    times >"$1/rec/$2.cpu"
    exit $status' fleet-host "$S" "$i" "$LAUNCHER" >"$S/rec/$i.log" 2>&1 </dev/null
}

# Starts hosts 1 to n at once and waits for them all.
storm() {
  local n=$1 i tries ready
  rm -rf "$S/rec"
  mkdir "$S/rec"
  : >"$S/go"
  exec 8>"$S/go"
  flock -x 8
  for ((i = 1; i <= n; i++)); do
    {
      status=0
      run_host "$i" || status=$?
      echo $status >"$S/rec/$i.status"
    } &
  done
  for ((tries = 0; tries < READY_LIMIT_TENTHS; tries++)); do
    ready=$(find "$S/rec" -name '*.ready' | wc -l)
    [ "$ready" -lt "$n" ] || break
    sleep 0.1
  done
  [ "$ready" -eq "$n" ] || die "only $ready of $n hosts got ready"
  storm_released=$EPOCHREALTIME
  flock -u 8
  exec 8>&-
  wait
}

# Prints the start-to-tool times of hosts 1 to n (a tool of the versions
# want, the current one when not given, having run on each) and what went
# wrong on the others.
host_times() {
  local n=$1 want=${2:-v$version} i started start status good=0 shown=0
  : >"$S/times"
  for ((i = 1; i <= n; i++)); do
    status=$(cat "$S/rec/$i.status" 2>/dev/null || echo none)
    start=$(cat "$S/rec/$i.start" 2>/dev/null || true)
    started=$(cat "$S/hosts/$i/fleet-started" 2>/dev/null || true)
    if [ "$status" = 0 ] && [ -n "$start" ] && [ -n "$started" ] &&
      [[ " $want " == *" ${started#* } "* ]]; then
      echo "${started% *} $start" | awk '{ printf "%.6f\n", $1 - $2 }' >>"$S/times"
      good=$((good + 1))
    elif [ $((shown += 1)) -le 3 ]; then
      say "    host $i: status $status, tool ${started:-not run}: $(tail -c 300 "$S/rec/$i.log")"
    fi
  done
  cat "$S"/rec/*.cpu 2>/dev/null | awk 'NR % 2 == 0 {
      for (i = 1; i <= 2; i++) { split($i, t, "m"); sum += t[1] * 60 + t[2] }
      hosts++
    }
    END { if (hosts) printf "    launchers and tools: %.1f s of CPU, %.0f ms a host\n", sum, sum * 1000 / hosts }'
  sort -n "$S/times" | awk -v n="$n" -v good=$good '
    { t[NR] = $1 }
    END {
      if (NR == 0) { printf "    hosts %d, tool of this version run on none\n", n; exit }
      mid = (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2
      r = int(0.99 * NR); if (r < 0.99 * NR) r++
      printf "    hosts %d, tool run on %d: start-to-tool median %.3f s, p99 %.3f s, max %.3f s\n",
        n, good, mid, t[r], t[NR]
    }'
}

# Prints what the access log file logged from line first on, under label:
# requests and bytes sent by route and status (and cache status for the
# tier's).
logged() {
  local label=$1 file=$2 first=$3
  [ -e "$file" ] || return 0
  tail -n +"$first" "$file" | awk -v role="$label" '
    {
      split($4, path, "/"); file = path[length(path)]
      key = file " " $6 (role == "origin" ? "" : " " $9)
      requests[key]++; bytes[key] += $7; total += $7; count++
      spent[key] += $8; if ($8 > longest[key]) longest[key] = $8
      if ($11 ~ /^upstream_bytes=[0-9]/) { split($11, u, "="); upstream += u[2] }
    }
    END {
      printf "0    %s: %d requests, %.0f bytes sent (%.1f MiB)\n", role, count, total,
        total / 1048576
      for (k in requests)
        printf "1      %-34s %4d requests %11.0f bytes, each %.3f s on average, %.3f s at most\n",
          k, requests[k], bytes[k], spent[k] / requests[k], longest[k]
      if (role != "origin")
        printf "2      from its upstream: %.0f bytes (%.1f MiB)\n", upstream, upstream / 1048576
    }' | sort | cut -c2-
}

lines() { [ -e "$1" ] && wc -l <"$1" || echo 0; }

# Counts the lines of its input that are the same, as "text count, ...".
tally() {
  sort | uniq -c | awk '{ c = $1; sub(/^ *[0-9]+ /, ""); printf "%s%s %d", (NR > 1 ? ", " : ""), $0, c }'
}

# Names each SHA-256 of the run's tools in its input by its version.
versions_named() {
  awk 'NR == FNR { v[$1] = $2; next } { print (($0 in v) ? v[$0] : $0) }' "$S/versions" -
}

# Prints what the status files of hosts 1 to n say (result, the build held
# by its version, whether the copy or the previous copy runs, the delta
# note) and which version of the tool ran, each counted over the hosts.
host_states() {
  local n=$1 i
  for ((i = 1; i <= n; i++)); do
    jq -r '[.result // "none", .copy_sha256 // "none", .running // "copy",
      (.delta // "-" | tostring)] | @tsv' "$S/hosts/$i/.fwick.status" 2>/dev/null ||
      printf 'none\tnone\tnone\t-\n'
  done >"$S/states"
  say "    status: results $(cut -f1 "$S/states" | tally); builds $(cut -f2 "$S/states" |
    versions_named | tally); running $(cut -f3 "$S/states" | tally)"
  [ "$RUN" != delta ] || say "    status: delta $(cut -f4 "$S/states" | tally)"
  say "    tool run: $(for ((i = 1; i <= n; i++)); do
    sed 's/.* //' "$S/hosts/$i/fleet-started" 2>/dev/null || echo none
  done | tally)"
}

# The rollout bucket of host i under the salt: the first four bytes,
# big-endian, of SHA-256 over "fwick-rollout", the bytes the salt's digits
# spell and the host id's 16 bytes, modulo 10000.
bucket_of() {
  local digest
  digest=$({
    printf 'fwick-rollout'
    printf '%s%s' "$1" "$(head -c 32 "$S/ids/$2")" | tr a-f A-F | basenc --base16 -d
  } | sha256sum)
  echo $((16#${digest:0:8} % 10000))
}

# Prints, after a rollout step at bp of version v, how many of hosts 1 to n
# hold version v against what bp promises and against their buckets under
# the record's salt, and which hosts are off their bucket.
rollout_count() {
  local n=$1 bp=$2 sha salt i bucket holds took=0 due=0 off=0 named=""
  sha=$(sha_of "$3")
  salt=$(sed -n 's/^rollout [0-9]* //p' "$P/fwick.release")
  for ((i = 1; i <= n; i++)); do
    bucket=$(bucket_of "$salt" "$i")
    holds=0
    [ "$(jq -r '.copy_sha256 // ""' "$S/hosts/$i/.fwick.status" 2>/dev/null)" != "$sha" ] ||
      holds=1
    took=$((took + holds))
    [ "$bucket" -ge "$bp" ] || due=$((due + 1))
    if [ "$holds" != $((bucket < bp)) ]; then
      off=$((off + 1))
      [ "$off" -gt 3 ] || named="$named, host $i bucket $bucket"
    fi
  done
  say "    rollout at $bp of 10000: $took of $n hosts hold v$3; BP promises" \
    "$(awk -v n="$n" -v bp="$bp" 'BEGIN { printf "%.1f", n * bp / 10000 }'), their buckets" \
    "$due; off their bucket: $off${named:+ (}${named#, }${named:+)}"
  [ "$bp" != 10000 ] || for ((i = 1; i <= n; i++)); do
    [ "$(jq -r '.copy_sha256 // ""' "$S/hosts/$i/.fwick.status" 2>/dev/null)" != "$sha" ] ||
      echo "$i"
  done >"$S/upgraded"
}

# Prints how many of the hosts that held the new build before the halt ran
# the previous version's tool in this round; sets halt_left to how many did
# not.
halt_count() {
  local round=$1 i back=0 upgraded=0
  while read -r i; do
    upgraded=$((upgraded + 1))
    [ "$(sed 's/.* //' "$S/hosts/$i/fleet-started" 2>/dev/null)" != "v$((version - 1))" ] ||
      back=$((back + 1))
  done <"$S/upgraded"
  halt_left=$((upgraded - back))
  say "    halt, round $round: $back of the $upgraded hosts that took v$version ran v$((version - 1))"
}

# Waits until the tier's copy of the release record has outlived its cache
# period (the record's max-age since the last storm was released, and 3 s
# for its first requests to reach the origin), or for the
# build run the tier's copy of the build its validity. For the record's (d),
# 11 s: a new window of the front, the store's own validity (1 s) past, the
# record's max-age not.
wait_out_tier() {
  local wait=11
  [ "$TIER" != plain ] || wait=$((TIER_VALID + 1))
  if [ "$RUN" != build ] && [ "$RUN/$1" != record/d ]; then
    wait=$(echo "$storm_released $RECORD_MAX_AGE $EPOCHREALTIME" |
      awk '{ w = $1 + $2 + 3 - $3; printf "%d", (w < 11 ? 11 : w + 1) }')
  fi
  say "  waiting $wait s for the tier's copy to age"
  sleep "$wait"
}

# Runs one case for n hosts through way: prepares the repository and the
# copies, starts the storm, prints the times, the logs and the hosts' states.
run_case() {
  local n=$1 way=$2 case=$3 what want=""
  case $RUN/$case in
    */a) what="every copy missing"; clear_copies "$n" ;;
    build/b) what="every copy a day old, the tool unchanged"; age_copies "$n" ;;
    build/c) what="every copy a day old, the tool changed"; next_tool; age_copies "$n" ;;
    record/b)
      what="every copy a day old, the record renewed"
      publisher --renew
      age_copies "$n" ;;
    */c)
      what="every copy a day old, a new build published"
      [ "$RUN" != delta ] || what="$what, 1 % changed, without deltas"
      publish_next
      age_copies "$n" ;;
    record/d) what="every copy a day old again, at once"; age_copies "$n" ;;
    delta/e)
      what="every copy a day old, a new build published, 1 % changed, with its delta"
      publish_next --delta-from "$S/tools/v$version"
      age_copies "$n" ;;
    rollout/r500)
      what="every copy a day old, a new build at rollout 500"
      publish_next --rollout 500
      age_copies "$n"
      want="v$((version - 1)) v$version" ;;
    rollout/r*)
      what="every copy a day old, the rollout widened to ${case#r}"
      publisher --renew --rollout "${case#r}"
      age_copies "$n"
      want="v$((version - 1)) v$version" ;;
    rollout/h1)
      what="the halt: a record naming v$((version - 1)) at 10000, revoking v$version; every copy a day old"
      publish_version $((version - 1)) --rollout 10000 --revoke "$(sha_of $version)"
      age_copies "$n"
      want="v$((version - 1)) v$version" ;;
    rollout/h*)
      what="the halt, refresh round ${case#h}: every copy a day old"
      age_copies "$n"
      want="v$((version - 1)) v$version" ;;
    *) die "no case $case in the $RUN run" ;;
  esac
  # A tier's answer held longer than its validity: the case starts with the
  # tier's copy due for revalidation, as it is when a day has passed.
  [ "$way" != tier ] || [ "$case" = a ] || wait_out_tier "$case"
  local origin_first tier_first store_first
  origin_first=$(($(lines "$S/origin/access.log") + 1))
  tier_first=$(($(lines "$S/tier/access.log") + 1))
  store_first=$(($(lines "$S/tier/store.log") + 1))
  local ended
  storm_began=$EPOCHREALTIME
  storm "$n"
  ended=$EPOCHREALTIME
  say "  $n hosts, $way, ($case) $what: storm over in" \
    "$(echo "$ended $storm_began" | awk '{ printf "%.1f s", $1 - $2 }')"
  host_times "$n" "$want"
  logged origin "$S/origin/access.log" "$origin_first"
  [ "$way" != tier ] || logged tier "$S/tier/access.log" "$tier_first"
  [ "$way" != tier ] || logged "tier's store" "$S/tier/store.log" "$store_first"
  [ "$RUN" = build ] || host_states "$n"
  case $case in
    r*) rollout_count "$n" "${case#r}" $version ;;
    h*) halt_count "${case#h}" ;;
  esac
}

# The cases of the run, in order (the halt's rounds follow the rollout's).
cases_of_run() {
  case $RUN in
    build) echo a b c ;;
    record) echo a b c d ;;
    rollout) echo a r500 r5000 r10000 ;;
    delta) echo a c e ;;
  esac
}

# --- the run ---

rm -rf "$LOGS"
mkdir -m 0755 "$S/hosts" "$S/origin" "$S/tier" "$S/ids" "$S/tools" "$P"
: >"$S/versions"
mkdir -p "$S/origin/www/${TOOL_ROUTE%/*}"
chmod -R a+rX "$S/origin"
make_certificates
point_repository_at $ORIGIN_IP
mount --bind "$S/etc-hosts" /etc/hosts
make_bridge
make_node origin $ORIGIN_IP
make_node tier $TIER_IP
if [ "$RUN" = build ]; then next_tool; else publish_next; fi
start_server origin
say "origin: nginx $(nginx -v 2>&1 | sed 's/.*\///'), 4 workers, TLS; tool $((TOOL_SIZE >> 20)) MiB"

for n in "$@"; do
  make_hosts "$n"
  say "  $n hosts, the disk's floor: $n files of 64 MiB written and flushed at once by dd" \
    "$(disk_floor "$n" 64 1M), of 1 KiB $(disk_floor "$n" 1 1K)"
  for way in $WAYS; do
    if [ "$way" = tier ]; then
      start_server tier
      point_repository_at $TIER_IP
    else
      point_repository_at $ORIGIN_IP
    fi
    for case in $(cases_of_run); do run_case "$n" "$way" "$case"; done
    if [ "$RUN" = rollout ]; then
      halt_left=1
      for ((round = 1; round <= HALT_ROUNDS && halt_left > 0; round++)); do
        run_case "$n" "$way" "h$round"
      done
      if [ "$halt_left" -eq 0 ]; then
        say "  the halt brought every host that took v$version back in refresh rounds: $((round - 1))"
      else
        say "  after $HALT_ROUNDS refresh rounds $halt_left hosts that took v$version have not run" \
          "v$((version - 1))"
      fi
    fi
    [ "$way" != tier ] || stop_server tier
  done
  clear_copies "$n"
done

say "access logs kept in $LOGS"
