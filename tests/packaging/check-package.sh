#!/usr/bin/env bash
# Checks the systemd unit with systemd-analyze against an installed tree, and that the Debian
# package holds the binary and the unit. Arguments: source dir, build dir.
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

DESTDIR="$work/root" cmake --install "$build" --prefix /usr >/dev/null
unit="$work/root/usr/lib/systemd/system/friendcode-bot.service"
test -x "$work/root/usr/bin/friendcode-bot"
# The unit's dependencies (sysinit.target, ...) must exist in the root for its start job to be
# checked; the host's own units stand in for them.
cp -rn /usr/lib/systemd/system/. "$work/root/usr/lib/systemd/system/"
out=$(systemd-analyze verify --root="$work/root" "$unit" 2>&1 || true)
# verify also reports on units the host lacks; only lines about our unit count.
bad=$(grep -F 'friendcode-bot.service' <<<"$out" || true)
if [ -n "$bad" ]; then echo "$bad"; exit 1; fi
grep -qx 'KillSignal=SIGINT' "$unit"
grep -qx 'RestartPreventExitStatus=2' "$unit"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/*.deb)
contents=$(dpkg-deb -c "$deb")
grep -q ' ./usr/bin/friendcode-bot$' <<<"$contents"
grep -q ' ./usr/lib/systemd/system/friendcode-bot.service$' <<<"$contents"
echo "package and unit OK: $(basename "$deb")"
