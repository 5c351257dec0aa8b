#!/usr/bin/env bash
# The service under a real systemd: builds the Debian package, a minimal Debian root file system
# with systemd and the package's dependencies (mmdebstrap, cached in the build tree), and runs
# container_test, which boots that root with systemd-nspawn inside the test namespace and checks
# the unit through systemctl and journalctl. Arguments: source dir, build dir.
# Exits 77 (CTest's skip) with the reason when this machine cannot boot a container.
# FCB_CONTAINER_DROPIN=FILE adds FILE to the unit as a drop-in (to try a change of the unit).
set -euo pipefail
src=$1 build=$2
skip() { echo "systemd_container skipped: $*"; exit 77; }

[ "$(id -u)" -eq 0 ] || skip "needs root (systemd-nspawn boots a container)"
# A user namespace's root cannot mount the container's file systems nor hand it cgroups.
if [ -r /proc/self/uid_map ] && ! grep -Eq '^ *0 +0 +4294967295$' /proc/self/uid_map; then
  skip "runs inside a user namespace"
fi
for tool in mmdebstrap systemd-nspawn nsenter; do
  command -v "$tool" >/dev/null || skip "$tool is missing (scripts/bootstrap installs it)"
done
[ -d /sys/fs/cgroup ] && [ -n "$(ls /sys/fs/cgroup)" ] || skip "no cgroup file system under /sys/fs/cgroup"

# What a killed run left behind: its cgroups, once empty.
for d in /sys/fs/cgroup/fcb-container-* /sys/fs/cgroup/*/fcb-container-*; do
  [ -d "$d" ] && find "$d" -depth -type d -exec rmdir {} + 2>/dev/null || true
done

cache=$build/container
mkdir -p "$cache"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The package as scripts/package builds it, made off the build tree (as the packaging check does).
(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/*.deb)

# The root holds systemd and what the package says it needs, nothing more: a dependency the
# package forgets fails the installation in the container, which has no mirror to fetch it from.
depends=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed -E 's/\(.*\)//; s/\|.*//; s/[[:space:]]//g' | grep . | sort -u)
include=$(printf '%s\n' systemd $depends | sort -u | paste -sd, -)
suite=bookworm
key=$( (echo "$suite $include"; cat "$0") | sha256sum | cut -c1-16)
rootfs=$cache/rootfs-$key
if [ ! -x "$rootfs/usr/lib/systemd/systemd" ]; then
  rm -rf "$cache"/rootfs-* "$cache"/new-rootfs.*
  new=$(mktemp -d "$cache/new-rootfs.XXXXXX")
  echo "building the container's root file system ($suite: $include)"
  start=$(date +%s)
  if ! mmdebstrap --variant=apt --include="$include" --skip=cleanup/reproducible \
       "$suite" "$new" >"$cache/mmdebstrap.log" 2>&1; then
    tail -5 "$cache/mmdebstrap.log"
    rm -rf "$new"
    skip "mmdebstrap could not build the root file system (no Debian mirror reachable?), see $cache/mmdebstrap.log"
  fi
  mv "$new" "$rootfs"
  echo "root file system built in $(( $(date +%s) - start )) s: $rootfs"
fi

export FCB_CONTAINER_ROOTFS=$rootfs FCB_CONTAINER_DEB=$deb FCB_README=$src/README.md
"$build/tests/service/container_test"
