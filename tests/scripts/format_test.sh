#!/usr/bin/env bash
# scripts/format on files of a temporary directory: --check names exactly
# the files that differ from the project's style, whatever directory they
# lie in, and exits 1 for them, 0 when none does; without --check the files
# are formatted in place, after which the check passes.
set -uo pipefail
FORMAT="$(cd "$(dirname "$0")/../../scripts" && pwd)/format"
if ! command -v clang-format-14 >/dev/null &&
   ! clang-format --version 2>/dev/null | grep -q 'version 14\.'; then
  echo "skipped: clang-format 14 is not installed"
  exit 77
fi
T="$(mktemp -d /tmp/mwcgi-format.XXXXXX)"
trap 'rm -rf "$T"' EXIT

# The project's style puts the * with the type; clang-format's own default
# would put it with the name and find good.cc unformatted.
printf 'int* f() { return nullptr; }\n' >"$T/good.cc"
printf 'int  *g( ){return nullptr;}\n' >"$T/bad.h"
cp "$T/bad.h" "$T/bad copy.c"

source "$(dirname "${BASH_SOURCE[0]}")/check.sh"
# names FILE...: the output lists exactly these files as unformatted.
names() {
  local want got
  want="$(printf '   %s\n' "$@")"
  got="$(grep '^   ' "$T/out")"
  if [ "$got" != "$want" ]; then
    echo "FAILED: listed files:"
    printf '%s\n' "$got" | sed 's/^/   /'
    echo "   expected:"
    printf '%s\n' "$want" | sed 's/^/   /'
    failed=1
  fi
}

check "check over a mixed set" 1 "$FORMAT" --check \
  "$T/good.cc" "$T/bad.h" "$T/bad copy.c"
names "$T/bad copy.c" "$T/bad.h"
check "check of a formatted file" 0 "$FORMAT" --check "$T/good.cc"
check "formatting in place" 0 "$FORMAT" "$T/bad.h" "$T/bad copy.c"
check "check after formatting" 0 "$FORMAT" --check \
  "$T/good.cc" "$T/bad.h" "$T/bad copy.c"
if [ "$(cat "$T/bad.h")" != "int* g() { return nullptr; }" ]; then
  echo "FAILED: formatted in place: $(cat "$T/bad.h")"
  failed=1
fi
check "an unknown option" 2 "$FORMAT" --fix
exit $failed
