# shellcheck shell=bash
# The checks of the package's script tests. Sourced, not run.
# check NAME COMMAND...: the command succeeds; counted and reported.
# check_summary: the counts; fails when a check failed.
PASSED=0
FAILED=0
check() {
  local name="$1"; shift
  if "$@"; then PASSED=$((PASSED + 1)); echo "ok: $name"
  else FAILED=$((FAILED + 1)); echo "FAILED: $name"; fi
}
check_summary() {
  echo "$PASSED passed, $FAILED failed"
  [ "$FAILED" -eq 0 ]
}
