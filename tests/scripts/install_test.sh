#!/usr/bin/env bash
# mw_install (scripts/lib.sh) with stand-ins for dpkg-query, apt-get, sudo
# and id on a PATH of their own: the policy file that keeps services from
# starting exists during the install and is gone afterwards on every way
# out, and a user without root or sudo is told what to do.
set -uo pipefail
LIB="$(cd "$(dirname "$0")/../../scripts" && pwd)/lib.sh"
T="$(mktemp -d /tmp/mwcgi-install.XXXXXX)"
trap 'rm -rf "$T"' EXIT

mkdir "$T/bin"
for tool in grep tee chmod rm cat dirname true; do ln -s "$(type -P $tool)" "$T/bin/$tool"; done
# Every package is missing.
printf '#!/bin/sh\nexit 1\n' >"$T/bin/dpkg-query"
# apt-get logs its call and what the policy file answers meanwhile, then
# does what APT_DOES says: succeed, fail, or be interrupted or terminated
# (the signal goes to the shell that runs it, as a terminal's would).
cat >"$T/bin/apt-get" <<'STUB'
#!/bin/bash
echo "apt-get $1" >>"$T/log"
[ "$1" = install ] || exit 0
if [ -x "$MW_POLICY_RC_D" ]; then "$MW_POLICY_RC_D"; echo "policy $?" >>"$T/log"; fi
case "$APT_DOES" in
  fail) exit 100 ;;
  int) kill -INT "$PPID"; kill -INT $$ ;;
  term) kill -TERM "$PPID"; kill -TERM $$ ;;
esac
STUB
cat >"$T/sudo" <<'STUB'
#!/bin/sh
echo "sudo $*" >>"$T/log"
exec "$@"
STUB
cat >"$T/bin/id" <<'STUB'
#!/bin/sh
[ "$1" = -un ] && echo tester || echo "$UID_IS"
STUB
chmod +x "$T/bin/dpkg-query" "$T/bin/apt-get" "$T/bin/id" "$T/sudo"
export T

failed=0
# check NAME UID SUDO(yes/no) APT_DOES POLICY_ALREADY_THERE(yes/no)
#       EXPECTED_STATUS(0/nonzero) PATTERN...
# Each PATTERN must match a line of the calls' log or of standard error;
# one beginning with "!" must match none.
check() {
  local name="$1" uid="$2" sudo="$3" does="$4" pre="$5" want="$6"; shift 6
  rm -f "$T/log" "$T/bin/sudo" "$T/policy" "$T/err"
  touch "$T/log"
  [ "$sudo" = no ] || ln -s "$T/sudo" "$T/bin/sudo"
  [ "$pre" = no ] || printf '#!/bin/sh\nexit 0\n' >"$T/policy"
  local status=0
  # shellcheck disable=SC2016 # the $0 is bash -c's own
  env -i PATH="$T/bin" T="$T" UID_IS="$uid" APT_DOES="$does" \
    MW_POLICY_RC_D="$T/policy" /bin/bash -c \
    'set -euo pipefail; source "$0"; mw_install some-package' "$LIB" \
    >/dev/null 2>"$T/err" || status=$?
  local problems=()
  if [ "$want" = 0 ]; then
    [ $status -eq 0 ] || problems+=("exit status $status")
  else
    [ $status -ne 0 ] || problems+=("exit status 0")
  fi
  if [ "$pre" = no ]; then
    [ ! -e "$T/policy" ] || problems+=("policy file left behind")
  else
    [ -e "$T/policy" ] || problems+=("someone else's policy file removed")
  fi
  local pattern
  for pattern in "$@"; do
    if [ "${pattern:0:1}" = "!" ]; then
      ! grep -q -- "${pattern:1}" "$T/log" "$T/err" ||
        problems+=("\"${pattern:1}\" found")
    else
      grep -q -- "$pattern" "$T/log" "$T/err" || problems+=("no \"$pattern\"")
    fi
  done
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok: $name"
  else
    echo "FAILED: $name: ${problems[*]}"
    sed 's/^/   /' "$T/log" "$T/err"
    failed=1
  fi
}

check "root: installed, services forbidden meanwhile" 0 no ok no 0 \
  '^apt-get update' '^apt-get install' '^policy 101$'
check "root: a failing apt-get" 0 no fail no nonzero '^policy 101$'
check "root: apt-get interrupted" 0 no int no nonzero '^policy 101$'
check "root: apt-get terminated" 0 no term no nonzero '^policy 101$'
check "root: a policy file already there is kept" 0 no fail yes nonzero \
  '^apt-get install'
check "sudo user: everything through sudo" 1000 yes ok no 0 \
  '^sudo apt-get install' '^sudo tee' '^sudo rm -f' '^policy 101$'
check "sudo user: apt-get interrupted" 1000 yes int no nonzero \
  '^sudo rm -f'
check "user without sudo: told what to do, nothing run" 1000 no ok no nonzero \
  'sudo is not installed' 'some-package' '!^apt-get'
exit $failed
