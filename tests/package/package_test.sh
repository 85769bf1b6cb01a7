#!/usr/bin/env bash
# The Debian package: scripts/package builds it, lintian finds no error in
# it, and installed_test.sh installs it with apt-get as root, serves
# requests through the installed files, and removes and purges it again.
# Skips (exit 77, saying why) where it cannot run: without root or a sudo
# that asks no password, without the tools, or when the package or its
# configuration directory is on the machine already, an installation that
# the test must not touch.
# Usage: package_test.sh DEMO_SERVER
set -euo pipefail
DEMO_SERVER="$1"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"

skip() { echo "skipped: $*"; exit 77; }

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null ||
    skip "installing the package needs root, and sudo is not installed"
  sudo -n true 2>/dev/null ||
    skip "installing the package needs root, or sudo without a password prompt"
  as_root=(sudo -n)
fi
for tool in apt-get dpkg-deb dpkg-query lintian man curl /usr/sbin/apache2; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
# Refused before the build, which takes a while; installed_test.sh looks
# again before it installs anything.
status="$(dpkg-query -W -f='${db:Status-Status}' mwcgi 2>/dev/null || true)"
[ -z "$status" ] || [ "$status" = not-installed ] ||
  skip "a package mwcgi is on this machine already ($status); the test would replace and purge it"

OUT="$(mktemp -d /tmp/mwcgi-package.XXXXXX)"
trap 'rm -rf "$OUT"' EXIT
"$ROOT/scripts/package" "$OUT" | tee "$OUT/package.log"
deb="$(tail -n 1 "$OUT/package.log")"
[ -f "$deb" ] || { echo "FAILED: scripts/package made no package" >&2; exit 1; }
version="$(cat "$ROOT/build-release/version")"
config_dir="$(sed -n 's/^MW_CONFIG_DIR:[A-Z]*=//p' "$ROOT/build-release/CMakeCache.txt")"

failed=0
[ "$(basename "$deb")" = "mwcgi_${version}_$(dpkg --print-architecture).deb" ] ||
  { echo "FAILED: the package is named $(basename "$deb")"; failed=1; }

# Errors fail the test; warnings and notes are shown, with the overrides.
echo "== lintian $(basename "$deb")"
if lintian --fail-on error --display-info --show-overrides "$deb"; then
  echo "ok: lintian reports no errors"
else
  echo "FAILED: lintian reports errors"
  failed=1
fi

set +e
"${as_root[@]}" bash "$HERE/installed_test.sh" "$deb" "$DEMO_SERVER" \
  "$version" "$config_dir"
rc=$?
set -e
[ $rc -eq 0 ] || exit $rc
exit $failed
