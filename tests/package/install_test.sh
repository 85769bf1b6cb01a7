#!/usr/bin/env bash
# `cmake --install` of a build tree, into a scratch directory (DESTDIR):
# every program, unit, example and manual page in place, and the paths
# written into the units and pages those of the tree's prefix.
# Usage: install_test.sh BUILD_DIR PREFIX VERSION
set -uo pipefail
BUILD="$1"
PREFIX="$2"
VERSION="$3"

DEST="$(mktemp -d /tmp/mwcgi-install.XXXXXX)"
trap 'rm -rf "$DEST"' EXIT
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"

if ! DESTDIR="$DEST" cmake --install "$BUILD" >"$DEST.log" 2>&1; then
  cat "$DEST.log"; rm -f "$DEST.log"
  echo "FAILED: cmake --install"
  exit 1
fi
rm -f "$DEST.log"
root="$DEST$PREFIX"

for program in libexec/mwcgi/mwcgi sbin/mwfcgi bin/mwcgi-check; do
  check "program $program" test -x "$root/$program"
done
for file in lib/systemd/system/mwfcgi@.socket lib/systemd/system/mwfcgi@.service \
            share/doc/mwcgi/README.md share/doc/mwcgi/examples/clients.ini \
            share/doc/mwcgi/docs/protocol.md \
            share/man/man8/mwcgi.8 share/man/man8/mwcgi-check.8 \
            share/man/man8/mwfcgi.8 share/man/man5/clients.ini.5; do
  check "file $file" test -f "$root/$file"
done

check "the service starts mwfcgi where it is installed" grep -qx \
  "ExecStart=$PREFIX/sbin/mwfcgi --client %i" "$root/lib/systemd/system/mwfcgi@.service"
check "mwcgi(8) names the installed gateway" \
  grep -qF "$PREFIX/libexec/mwcgi/mwcgi" "$root/share/man/man8/mwcgi.8"
for page in "$root"/share/man/man*/*; do
  check "$(basename "$page") names version $VERSION" grep -qF "\"mwcgi $VERSION\"" "$page"
  # shellcheck disable=SC2016 # the $1 is sh -c's own
  check "$(basename "$page") has every field filled in" \
    sh -c '! grep -n "@[A-Z_]*@" "$1"' sh "$page"
done

check_summary
