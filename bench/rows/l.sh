# shellcheck shell=bash
# l: 64 clients for 60 s through Apache (mod_cgid) and through nginx with
# mwfcgi against two application servers, one of them stopped and started
# again every 10 s; every answer is checked against the id of its request
# (tests/webserver/load.sh).
bench_l() {
  local seconds=60 clients=64 period=10
  [ "${BENCH_QUICK:-0}" = 1 ] && seconds=10 clients=16 period=4
  bench_web_servers
  local mode label port
  for mode in cgi fcgi; do
    if [ $mode = cgi ]; then
      label=apache
      echo "== l: $clients clients for ${seconds}s through Apache (mod_cgid)," \
        "a server restarted every ${period}s"
      if [ "$HAVE_GATEWAY" = 0 ] || [ ! -x "$LOAD_CLIENT" ]; then
        raw l $label missing="skipped: no gateway or load client"
        continue
      fi
    else
      label=nginx+mwfcgi
      echo "== l: $clients clients for ${seconds}s through nginx and mwfcgi" \
        "($FCGI_WORKERS workers), a server restarted every ${period}s"
      if [ "$HAVE_MWFCGI" = 0 ] || [ ! -x "$LOAD_CLIENT" ]; then
        raw l $label missing="skipped: no mwfcgi or load client"
        continue
      fi
    fi
    local failed_before=$WS_FAILED
    if [ $mode = cgi ]; then
      ws_load_setup 10 >>"$LOG" 2>&1
      port=$APACHE_PORT
    else
      # shellcheck disable=SC2034 # read by ws_load_setup
      WS_LOAD_MWFCGI_ARGS=(--workers "$FCGI_WORKERS")
      ws_load_setup 10 fcgi >>"$LOG" 2>&1
      port="$(ws_free_port)"
      ws_start_nginx_fcgi "$port" load.cgi >>"$LOG" 2>&1
    fi
    ws_load_run "$port" $seconds $clients $period >>"$LOG" 2>&1
    local r="$WS_LOAD_RESULT" failed=0
    echo "   $r" | tee -a "$LOG"
    [ "$WS_FAILED" = "$failed_before" ] || failed=1
    raw l $label rps="$(field "$r" rps)" p99_ms="$(field "$r" p99_ms)" \
      requests="$(field "$r" requests)" mixed="$(field "$r" mixed)" \
      lost="$(field "$r" lost)" error_pages="$(field "$r" error_pages)" \
      checks_failed=$failed
  done
}
