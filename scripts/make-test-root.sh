#!/bin/sh
# Makes the Debian bookworm root that the systemd suite boots (debootstrap,
# minbase variant, with the packages below), once per machine: the root is
# kept under /var/cache/quorvane-test-root/<key>, where <key> is made of the
# suite, the variant and the package list, so that a changed list makes a new
# root and every build tree and clone on the machine shares one. The suite
# boots it through a copy-on-write overlay and never changes it. Quick when
# the root is there; about 80 s on two cores and 220 MB when it is not.
#   --path   prints the root's folder and makes nothing
# The mirror is the first Debian one that the machine's apt sources name.
# Needs root and debootstrap (scripts/setup.sh installs it). The folder
# appears whole or not at all (made beside it, then renamed); roots of other
# lists are left to whoever still boots them.
set -eu

SUITE=bookworm
VARIANT=minbase
# systemd as PID 1 with its resolved and journal; dbus for systemctl's bus;
# ufw, iptables (the nft flavour by default) and iproute2 for the firewall
# and adapter cases; procps for the suite's own look at the processes;
# libcurl4 and ca-certificates, what the launcher's package depends on and
# recommends beyond the root's own, for the package suite's install of it.
PACKAGES=systemd,systemd-sysv,systemd-resolved,dbus,ufw,iptables,iproute2,procps,libcurl4,ca-certificates
CACHE=${QV_TEST_ROOT_CACHE:-/var/cache/quorvane-test-root}

key=$(printf '%s %s %s\n' "$SUITE" "$VARIANT" "$PACKAGES" | sha256sum | cut -c1-16)
root=$CACHE/$key
if [ "${1:-}" = --path ]; then
  echo "$root"
  exit 0
fi
[ -d "$root" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "make-test-root.sh: needs root (debootstrap); the systemd suite will skip" >&2
  exit 1
fi
command -v debootstrap >/dev/null || {
  echo "make-test-root.sh: debootstrap is missing: run scripts/setup.sh" >&2
  exit 1
}

# The first Debian archive named by the apt sources, in either format.
mirror() {
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /:\/\// && $i !~ /security/) { print $i; exit } }' "$f"
  done
}
MIRROR=$(mirror | head -n 1)
[ -n "$MIRROR" ] || {
  echo "make-test-root.sh: no Debian mirror found in the apt sources" >&2
  exit 1
}

mkdir -p "$CACHE"
chmod 0755 "$CACHE"
exec 9>"$CACHE/.lock"
flock 9
# Another run may have made it while this one waited.
[ -d "$root" ] && exit 0

work=$(mktemp -d "$CACHE/.new-$key-XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "Making the systemd suite's root $root (debootstrap $SUITE from $MIRROR)"
start=$(date +%s)
debootstrap --variant="$VARIANT" --include="$PACKAGES" "$SUITE" "$work/root" "$MIRROR" \
  >"$work/debootstrap.log" 2>&1 || {
  tail -n 20 "$work/debootstrap.log" >&2
  echo "make-test-root.sh: debootstrap failed" >&2
  exit 1
}
# What each boot would otherwise spend time on or fail at: no login prompt
# on the console (a file), an empty machine id so that every boot has a new
# one, and the package cache that the root no longer needs.
rm -rf "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/lib/apt/lists/"*_Packages
: >"$work/root/etc/machine-id"
ln -sf /dev/null "$work/root/etc/systemd/system/console-getty.service"
ln -sf /dev/null "$work/root/etc/systemd/system/getty@.service"
ln -sf /dev/null "$work/root/etc/systemd/system/systemd-firstboot.service"
chmod 0755 "$work/root"
mv "$work/root" "$root"
echo "Made $root in $(($(date +%s) - start)) s, $(du -sm "$root" | cut -f1) MB"
