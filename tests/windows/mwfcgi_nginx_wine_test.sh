#!/usr/bin/env bash
# mwfcgi.exe under Wine behind nginx on Linux (fastcgi_pass to 127.0.0.1,
# one process per client on a port of its own, --listen): the cases that
# every web server relays the same way (tests/webserver/cases.sh), as the
# Linux mwfcgi passes them but for the nph- clients, which FastCGI has no
# use for; a streamed answer; then rotation over two servers and a changed
# clients.ini used without a restart (fcgi_cases.sh). The configuration
# directory is the registry's; the paths of the file requests are the
# Windows forms of this machine's.
#
# Usage: mwfcgi_nginx_wine_test.sh MWFCGI_EXE DEMO_SERVER
# Runs in the Wine prefix that scripts/lib.sh's mw_wine_start set up.
MWFCGI_EXE="$(realpath "$1")"
DEMO_SERVER="$2"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../webserver/lib.sh"
source "$HERE/../webserver/cases.sh"
source "$HERE/../webserver/fcgi_cases.sh"
# shellcheck source=tests/windows/wine_config.sh
source "$HERE/wine_config.sh"
[ -n "${WINEPREFIX:-}" ] || { echo "no Wine prefix: run mw_wine_start first" >&2; exit 2; }

ws_init nginx-fcgi
trap 'ws_cleanup; wine_forget_config' EXIT
wine_config_dir "$WS_DIR/conf"
ws_gateway_path() { winpath "$1"; }

# wine_start_mwfcgi NAME [OPTION...]: mwfcgi.exe serving client NAME on a
# port of 127.0.0.1 of its own, which nginx passes to (WS_FCGI_PASS); not
# waited for (wine_wait_all). The health table and the spool of large
# bodies are the test's, as for the Linux instances.
wine_start_mwfcgi() {
  local name="$1" port taken
  shift
  while port="$(ws_free_port)"; do
    taken=" ${WS_FCGI_PASS[*]} "
    [[ $taken == *" 127.0.0.1:$port "* ]] || break
  done
  (cd "$WS_DIR/run" &&
    exec env MARBLEWICK_HEALTH_FILE="$(winpath "$WS_DIR/conf/health")" \
      MARBLEWICK_TEMP_DIR="$(winpath "$WS_DIR/spool")" \
      wine "$MWFCGI_EXE" --listen "127.0.0.1:$port" --client "$name" "$@" \
      </dev/null >"$WS_DIR/logs/mwfcgi-$name.out" 2>&1) &
  WS_PIDS+=($!)
  WINE_PID[$name]=$!
  WS_FCGI_PASS[$name]="127.0.0.1:$port"
}
declare -A WINE_PID=()

# Waits until every instance accepts: a connection that sends nothing is
# closed by libfcgi, which waits for the next one.
wine_wait_all() {
  local name port until=$((SECONDS + 60))
  for name in "${!WS_FCGI_PASS[@]}"; do
    port="${WS_FCGI_PASS[$name]#127.0.0.1:}"
    until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do
      if [ $SECONDS -ge $until ] || ! kill -0 "${WINE_PID[$name]}" 2>/dev/null; then
        echo "mwfcgi.exe for $name does not listen on $port:" >&2
        cat "$WS_DIR/logs/mwfcgi-$name.out" >&2
        return 1
      fi
      sleep 0.2
    done
  done
}

WS_MODE=fcgi
WS_FCGI_START=wine_start_mwfcgi
# One process serves one request at a time: IIS starts as many as it wants.
MWFCGI_ARGS=()
ws_fcgi_rotation_setup
ws_setup_clients
wine_start_mwfcgi rotate.cgi
wine_start_mwfcgi refresh.cgi
WS_CLIENTS+=(rotate.cgi refresh.cgi)
wine_wait_all
port=$(ws_free_port)
# nginx buffers a FastCGI answer unless told not to.
WS_NGINX_EXTRA[stream.cgi]="fastcgi_buffering off;"
ws_start_nginx_fcgi "$port" "${WS_CLIENTS[@]}"
base="http://127.0.0.1:$port"
ws_common_cases "$base"
ws_streaming_case "$base" stream.cgi
ws_fcgi_rotation_cases "$base"

# Every request above left its process serving.
ended=0
for pid in "${WINE_PID[@]}"; do kill -0 "$pid" 2>/dev/null || ended=$((ended + 1)); done
ws_check "every mwfcgi.exe is still running ($ended ended)" test "$ended" -eq 0
ws_summary
