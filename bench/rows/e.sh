# shellcheck shell=bash
# e: requests per second through nginx+fcgiwrap and Apache (event MPM,
# mod_cgid) with wrk at 2 connections: the gateway against the trivial CGI
# and the protocol floor.
bench_e() {
  echo "== e: through nginx+fcgiwrap and Apache (event, mod_cgid)," \
    "wrk -c2 ${WRK_SECONDS}s"
  bench_web_servers
  local server port base t f g
  for server in nginx apache; do
    if [ $server = nginx ]; then port=$NGINX_PORT; else port=$APACHE_PORT; fi
    base="http://127.0.0.1:$port/cgi-bin"
    t="$(rps "$base/trivial.cgi")"
    if [ -z "$t" ]; then
      raw e trivial case=$server missing="the trivial CGI fails here"
      continue
    fi
    raw e trivial case=$server rps="$t"
    if [ "$HAVE_SERVER" = 1 ]; then
      f="$(rps "$base/floor.cgi")"
      [ -z "$f" ] || raw e floor case=$server rps="$f"
    fi
    if [ "$GW_SMALL" = 1 ]; then
      g="$(rps "$base/small.cgi")"
      if [ -n "$g" ]; then
        raw e gateway case=$server rps="$g"
      else
        raw e gateway case=$server missing="FAILED under load"
      fi
      if [ "$GW_SHARED" = 1 ]; then
        g="$(rps "$base/shared.cgi")"
        [ -z "$g" ] || raw e gateway-shared-libc case=$server rps="$g"
      fi
    else
      raw e gateway case=$server missing="skipped: no working gateway"
    fi
  done
}

# Requests per second of wrk -c2 on a URL; empty when the answers were
# wrong.
rps() {
  local url="$1" body
  body="$(curl -s --max-time 10 "$url" || true)"
  if [ "$body" != abcde ]; then
    echo "   $url answers \"${body:0:60}\"" | tee -a "$LOG" >&2
    return 0
  fi
  local out
  out="$(timeout -k 5 $((WRK_SECONDS + 30)) wrk -t2 -c2 -d"${WRK_SECONDS}s" \
    --timeout 10s "$url" 2>&1 || true)"
  echo "$out" >>"$LOG"
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then
    echo "   $url: errors under load (see $LOG)" | tee -a "$LOG" >&2
    return 0
  fi
  sed -n 's/^Requests\/sec: *\([0-9.]*\).*/\1/p' <<<"$out"
}
