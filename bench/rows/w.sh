# shellcheck shell=bash
# w: requests per second of mwfcgi.exe, the Windows front end, under Wine
# through nginx, beside the Linux mwfcgi's in the same run: one process
# each (mwfcgi.exe serves one request at a time; the Linux one with one
# worker), both on TCP 127.0.0.1 and asked for a 5-byte answer by the same
# application server, with wrk at 8 connections. For information: Wine is
# not Windows, and IIS talks to its processes over named pipes. Skipped
# without Wine or the Windows build (the mingw-w64 cross compiler that
# scripts/build-windows installs).
# shellcheck source=tests/windows/wine_config.sh
source "$MW_ROOT/tests/windows/wine_config.sh"

W_CONNS=8

bench_w() {
  local what="mwfcgi.exe under Wine"
  if [ "$HAVE_MWFCGI" = 0 ] || [ "$HAVE_SERVER" = 0 ]; then
    skip w "$what" "skipped: no mwfcgi or demo server"
    return
  fi
  if [ "$HAVE_WINFCGI" = 0 ]; then
    skip w "$what" "skipped: $WINFCGI_MISSING"
    return
  fi
  echo "== w: mwfcgi.exe under Wine and mwfcgi, one process each, through" \
    "nginx, wrk ${WRK_SECONDS}s at $W_CONNS connections"
  ws_start_demo_server "$DEMO" --workers 4 --body-bytes 5
  ws_clients_ini "${WS_CLIENTS_INI_ARGS[@]}" "wsmall=127.0.0.1,$WS_DEMO_PORT"

  # The Linux mwfcgi, as ws_start_mwfcgi starts it but on TCP.
  mkdir -p "$WS_DIR/bin"
  cp "$MWFCGI" "$WS_DIR/bin/mwfcgi"
  chmod 755 "$WS_DIR/bin" "$WS_DIR/bin/mwfcgi"
  local as=() linux_port win_port
  [ -z "$WS_USER" ] ||
    as=(setpriv --reuid="$WS_USER" --regid="$WS_USER" --init-groups)
  linux_port="$(ws_free_port)"
  env -i PATH=/usr/bin:/bin MARBLEWICK_CONFIG_DIR="$WS_DIR/conf" \
    MARBLEWICK_HEALTH_FILE="$WS_DIR/conf/health" "${as[@]}" \
    "$WS_DIR/bin/mwfcgi" --listen "127.0.0.1:$linux_port" --client wsmall \
    --workers 1 </dev/null >>"$WORK/helpers.log" 2>&1 &
  WS_PIDS+=($!)

  # mwfcgi.exe in a Wine prefix of its own, stopped with the row (and on
  # every way out while it runs), with a table of servers that are down of
  # its own, as a Windows host would have.
  echo "   starting Wine in $OUT/wine-prefix" | tee -a "$LOG"
  trap 'ws_cleanup; mw_wine_stop' EXIT
  mw_wine_start "$OUT/wine-prefix"
  wine_config_dir "$WS_DIR/conf"
  win_port="$(ws_free_port)"
  [ "$win_port" != "$linux_port" ] || win_port="$(ws_free_port)"
  (cd "$WORK" &&
    exec env MARBLEWICK_HEALTH_FILE="$(winpath "$WS_DIR/conf/health.win")" \
      wine "$WINFCGI" --listen "127.0.0.1:$win_port" --client wsmall \
      </dev/null >>"$WORK/helpers.log" 2>&1) &
  local wine_pid=$!
  WS_PIDS+=("$wine_pid")

  local port ready=1
  ws_wait_port "$linux_port" >>"$LOG" 2>&1 || ready=0
  ws_wait_port "$win_port" >>"$LOG" 2>&1 || ready=0
  # shellcheck disable=SC2034 # read by ws_start_nginx_fcgi (tests/webserver/lib.sh)
  WS_FCGI_PASS["wsmall"]="127.0.0.1:$linux_port"
  # shellcheck disable=SC2034 # read by ws_start_nginx_fcgi (tests/webserver/lib.sh)
  WS_FCGI_PASS["wsmall.exe"]="127.0.0.1:$win_port"
  port="$(ws_free_port)"
  ws_start_nginx_fcgi "$port" wsmall wsmall.exe >>"$LOG" 2>&1 || ready=0
  if [ $ready = 1 ]; then
    local base="http://127.0.0.1:$port/cgi-bin"
    raw_wrk w mwfcgi "$(wrk_figures "$base/wsmall" "$W_CONNS")" \
      conns="$W_CONNS"
    raw_wrk w mwfcgi.exe "$(wrk_figures "$base/wsmall.exe" "$W_CONNS")" \
      conns="$W_CONNS"
  else
    echo "   w: a front end or nginx did not start (see $LOG)" | tee -a "$LOG"
    skip w "$what" "FAILED: a front end or nginx did not start"
  fi

  # The Wine process by its pid, then the prefix; the clean-up at the end
  # need not look for it again.
  kill -TERM "$wine_pid" 2>/dev/null || true
  wait "$wine_pid" 2>/dev/null || true
  local kept=() pid
  for pid in "${WS_PIDS[@]}"; do [ "$pid" = "$wine_pid" ] || kept+=("$pid"); done
  WS_PIDS=("${kept[@]}")
  wine_forget_config
  mw_wine_stop
  trap ws_cleanup EXIT
}
