# shellcheck shell=bash
# g: requests per second, latency and worker memory of mwfcgi through nginx,
# against the CGI gateway through fcgiwrap at the same concurrency, the
# trivial CGI through fcgiwrap (fcgiwrap's own ceiling, for the picture)
# and a FastCGI floor: a minimal libfcgi responder (bench/fcgi_floor.c)
# that holds the protocol's least conversation with the same application
# server. That server runs as a prefork pool (--workers), and its own
# ceiling, with no web server in front (bench/mwsp_load.c), is measured
# first. BENCH_CONNS lists the numbers of connections (8 and 32 unless
# told).
FCGI_WORKERS_DEMO=4

# The largest VmHWM (or VmRSS, as $2 says) of the workers of mwfcgi master
# $1, in KiB.
worker_kib() {
  local key="$2" pid most=0 v
  for pid in $(ps -o pid= --ppid "$1"); do
    v="$(awk -v k="$key:" '$1 == k { print $2 }' "/proc/$pid/status")"
    [ -n "$v" ] && [ "$v" -gt "$most" ] && most=$v
  done
  echo "$most"
}

bench_g() {
  if [ "$HAVE_MWFCGI" = 0 ] || [ "$HAVE_SERVER" = 0 ]; then
    skip g "mwfcgi" "skipped: no mwfcgi or demo server"
    return
  fi
  local conns c v
  read -r -a conns <<<"${BENCH_CONNS:-8 32}"
  echo "== g: mwfcgi through nginx, wrk ${WRK_SECONDS}s at" \
    "${conns[*]} connections"
  bench_web_servers
  bench_body
  ws_start_demo_server "$DEMO" --workers $FCGI_WORKERS_DEMO --body-bytes 5
  local pool=$WS_DEMO_PORT
  for c in "${conns[@]}"; do
    v="$(timeout -k 5 $((WRK_SECONDS + 30)) "$OUT/mwsp-load" "$pool" "$c" \
      "$WRK_SECONDS" 2>>"$LOG" || true)"
    echo "   mwsp-load -c$c: $v" >>"$LOG"
    raw g demo-alone conns="$c" \
      rps="$(sed -n 's/.*failed=0 .*rps=\([0-9.]*\).*/\1/p' <<<"$v")"
  done
  # mwfcgi and the FastCGI floor each serve one client on a unix socket.
  ws_clients_ini "${WS_CLIENTS_INI_ARGS[@]}" "fsmall=127.0.0.1,$pool" \
    "fbig=127.0.0.1,$PORT_1M"
  ws_start_mwfcgi fsmall --workers "$FCGI_WORKERS"
  local master=$WS_MWFCGI_PID
  ws_start_mwfcgi fbig --workers 1
  local big_master=$WS_MWFCGI_PID
  # As many floor processes as mwfcgi workers.
  (umask 0; exec "$OUT/fcgi-floor" "unix:$WS_DIR/run/fcgi/ffloor.sock" \
    "$pool" "$FCGI_WORKERS") >>"$WORK/helpers.log" 2>&1 </dev/null &
  WS_PIDS+=($!)
  local port
  port="$(ws_free_port)"
  ws_start_nginx_fcgi "$port" fsmall fbig ffloor >>"$LOG" 2>&1
  local base="http://127.0.0.1:$port/cgi-bin"
  local cgi="http://127.0.0.1:$NGINX_PORT/cgi-bin"

  for c in "${conns[@]}"; do
    raw_wrk g mwfcgi "$(wrk_figures "$base/fsmall" "$c")" conns="$c"
    raw_wrk g floor "$(wrk_figures "$base/ffloor" "$c")" conns="$c"
    if [ "$GW_SMALL" = 1 ]; then
      raw_wrk g mwcgi+fcgiwrap "$(wrk_figures "$cgi/small.cgi" "$c")" \
        conns="$c"
    fi
    raw_wrk g trivial+fcgiwrap "$(wrk_figures "$cgi/trivial.cgi" "$c")" \
      conns="$c"
  done
  # The answer here is one 5-byte chunk.
  raw g workers peak_rss_kib="$(worker_kib "$master" VmHWM)"

  # Memory back at its baseline after a 50 MiB request body and after a
  # 50 MiB answer (1 MiB chunks), each through one worker.
  local before after
  curl -s -o /dev/null "$base/fbig"
  before="$(worker_kib "$big_master" VmRSS)"
  curl -s -o /dev/null "$base/fbig"
  after="$(worker_kib "$big_master" VmRSS)"
  raw g after-answer before_kib="$before" after_kib="$after"
  curl -s -o /dev/null "$base/fsmall"
  before="$(worker_kib "$master" VmRSS)"
  for _ in $(seq "$(ps -o pid= --ppid "$master" | wc -l)"); do
    curl -s -o /dev/null --data-binary @"$WORK/body" \
      -H 'Content-Type: application/octet-stream' "$base/fsmall"
  done
  after="$(worker_kib "$master" VmRSS)"
  raw g after-body before_kib="$before" after_kib="$after"
}
