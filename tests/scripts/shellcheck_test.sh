#!/usr/bin/env bash
# scripts/shellcheck: a file with a finding fails the check and is named, a
# clean one passes; with no files named, the check takes every kind of
# shell file of the tree: scripts without .sh, sourced libraries, the
# maintainer scripts' templates, and nothing else.
set -uo pipefail
CHECK="$(cd "$(dirname "$0")/../../scripts" && pwd)/shellcheck"
command -v shellcheck >/dev/null || {
  echo "skipped: shellcheck is not installed"
  exit 77
}
T="$(mktemp -d /tmp/mwcgi-shellcheck.XXXXXX)"
trap 'rm -rf "$T"' EXIT

cat >"$T/good" <<'EOF'
#!/bin/sh
echo "$1"
EOF
# An unquoted expansion: split and globbed.
cat >"$T/bad" <<'EOF'
#!/bin/sh
rm $1
EOF
source "$(dirname "${BASH_SOURCE[0]}")/check.sh"

check "a file with a finding" 1 "$CHECK" "$T/good" "$T/bad"
grep -qF "In $T/bad line 2:" "$T/out" || {
  echo "FAILED: the finding in $T/bad is not named:"
  sed 's/^/   /' "$T/out"
  failed=1
}
check "a clean file" 0 "$CHECK" "$T/good"
check "an unknown option" 2 "$CHECK" --fix

# The files of the tree that the check takes, and a few that it must not.
check "the list of the tree's shell files" 0 "$CHECK" --list
for f in scripts/test scripts/lib.sh tests/webserver/lib.sh \
         tests/package/check.sh packaging/deb/postinst.in \
         packaging/deb/postrm.in bench/rows/a.sh; do
  grep -qxF "$f" "$T/out" || { echo "FAILED: $f is not checked"; failed=1; }
done
for f in bench/report.py packaging/deb/control.in tests/CMakeLists.txt; do
  ! grep -qxF "$f" "$T/out" || { echo "FAILED: $f is checked"; failed=1; }
done
exit $failed
