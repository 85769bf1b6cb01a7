# shellcheck shell=bash
# Shared by the Wine tests: a folder of the test's own, the processes it
# starts (stopped by pid on every way out), the registry value that names
# the configuration directory, and the checks' count. Sourced after the
# test set DIR (its folder, removed at the end unless MW_KEEP is set).

PIDS=()
failures=0
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  wine reg delete "$KEY" /f </dev/null >/dev/null 2>&1 || true
  [ -n "${MW_KEEP:-}" ] || rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

KEY='HKLM\SOFTWARE\Harlowe Software\MarbleWick Server 6\configuration'
# The Windows form of a path: Wine's drive Z: is the root of the file system.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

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
