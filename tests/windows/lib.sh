# shellcheck shell=bash
# Shared by the Wine tests: a folder of the test's own, the processes it
# starts (stopped by pid on every way out), the registry value that names
# the configuration directory (wine_config.sh), and the checks' count.
# Sourced after the test set DIR (its folder, removed at the end unless
# MW_KEEP is set).

# shellcheck source=tests/windows/wine_config.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine_config.sh"

PIDS=()
failures=0
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  wine_forget_config
  [ -n "${MW_KEEP:-}" ] || rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# check WHAT COMMAND...: runs the command; counts a failure in failures.
check() {
  local what="$1"; shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAILED: $what"
    failures=$((failures + 1))
  fi
}
