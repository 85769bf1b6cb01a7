# shellcheck shell=bash
# e: requests per second through nginx+fcgiwrap and Apache (event MPM,
# mod_cgid) with wrk at 2 connections: the gateway against the trivial CGI
# and the protocol floor.
bench_e() {
  echo "== e: through nginx+fcgiwrap and Apache (event, mod_cgid)," \
    "wrk -c2 ${WRK_SECONDS}s"
  bench_web_servers
  local server port base figures
  for server in nginx apache; do
    if [ $server = nginx ]; then port=$NGINX_PORT; else port=$APACHE_PORT; fi
    base="http://127.0.0.1:$port/cgi-bin"
    figures="$(wrk_figures "$base/trivial.cgi" 2)"
    if [ -z "$figures" ]; then
      raw e trivial case=$server missing="the trivial CGI fails here"
      continue
    fi
    raw_wrk e trivial "$figures" case=$server
    if [ "$HAVE_SERVER" = 1 ]; then
      figures="$(wrk_figures "$base/floor.cgi" 2)"
      [ -z "$figures" ] || raw_wrk e floor "$figures" case=$server
    fi
    if [ "$GW_SMALL" = 0 ]; then
      raw e gateway case=$server missing="skipped: no working gateway"
      continue
    fi
    raw_wrk e gateway "$(wrk_figures "$base/small.cgi" 2)" case=$server
    if [ "$GW_SHARED" = 1 ]; then
      figures="$(wrk_figures "$base/shared.cgi" 2)"
      [ -z "$figures" ] ||
        raw_wrk e gateway-shared-libc "$figures" case=$server
    fi
  done
}
