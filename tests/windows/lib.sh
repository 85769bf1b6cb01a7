# shellcheck shell=bash
# Shared by the Wine tests: the registry value that names the configuration
# directory and the Windows form of a path; then, for a test that set DIR
# (its folder, removed at the end unless MW_KEEP is set) before sourcing
# this, the processes it starts (stopped by pid on every way out) and the
# checks' count. A test without DIR stops its processes itself (the web
# server tests' ws_cleanup) and removes the value with wine_forget_config.

KEY='HKLM\SOFTWARE\Harlowe Software\MarbleWick Server 6\configuration'
# The Windows form of a path: Wine's drive Z: is the root of the file system.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# wine_config_dir DIR: the gateways of the prefix look for clients.ini in
# DIR (a path on this machine).
wine_config_dir() {
  wine reg add "$KEY" /v Path /d "$(winpath "$1")" /f </dev/null >/dev/null 2>&1
}
wine_forget_config() {
  wine reg delete "$KEY" /f </dev/null >/dev/null 2>&1 || true
}

[ -n "${DIR:-}" ] || return 0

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
