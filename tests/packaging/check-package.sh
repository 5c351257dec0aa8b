#!/usr/bin/env bash
# Checks the systemd unit with systemd-analyze against an installed tree, that the Debian package
# holds the binary and the unit and passes lintian without errors, and that neither installing nor
# packaging rewrites the build tree. Arguments: source dir, build dir.
set -euo pipefail
src=$1 build=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every file of the build tree with its modification time, but CTest's records, the install
# manifest, which every `cmake --install` writes by design, and the container stage's cache, which
# that stage may be filling meanwhile.
tree() {
  (cd "$build" && find . -type f -not -path './Testing/*' -not -name 'install_manifest*.txt' \
     -not -path './container/*' -printf '%p %T@\n' | sort)
}
tree >"$work/tree.before"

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
grep -qx 'RestartPreventExitStatus=2 243' "$unit"

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/pkg" >/dev/null)
deb=$(ls "$work"/pkg/*.deb)
contents=$(dpkg-deb -c "$deb")
grep -q ' ./usr/bin/friendcode-bot$' <<<"$contents"
grep -q ' ./usr/lib/systemd/system/friendcode-bot.service$' <<<"$contents"

tree >"$work/tree.after"
if ! changed=$(diff "$work/tree.before" "$work/tree.after"); then
  echo "installing or packaging rewrote files of the build tree:"
  echo "$changed"
  exit 1
fi

# Errors fail the check; warnings are shown (lintian also says when it runs as root).
status=0
report=$(lintian --fail-on error "$deb" 2>&1) || status=$?
grep -v '^running with root privileges' <<<"$report" || true
if [ "$status" -ne 0 ]; then echo "lintian reports errors on $(basename "$deb")"; exit 1; fi
echo "package and unit OK: $(basename "$deb")"
