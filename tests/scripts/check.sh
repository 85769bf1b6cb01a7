# shellcheck shell=bash
# The check of the tests of the format and shellcheck steps. Sourced, not
# run; T names the test's temporary directory.
# check NAME EXPECTED_STATUS COMMAND...: the command exits with that status;
# its output goes to $T/out, and is shown when it does not. Sets failed=1
# on a failure.
failed=0
check() {
  local name="$1" want="$2"; shift 2
  "$@" >"$T/out" 2>&1
  local got=$?
  if [ "$got" != "$want" ]; then
    echo "FAILED: $name: exit status $got, expected $want"
    sed 's/^/   /' "$T/out"
    # shellcheck disable=SC2034 # the sourcing test's verdict
    failed=1
  fi
}
