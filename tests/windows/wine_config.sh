# shellcheck shell=bash
# The registry value that names the gateways' configuration directory in a
# Wine prefix, and the Windows form of a path. Sourced by the Wine tests
# (through lib.sh or on its own) and by the bench's w rows; defines
# nothing else and sets no trap.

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
