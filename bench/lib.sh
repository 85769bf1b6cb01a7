# shellcheck shell=bash
# What the groups of rows of scripts/bench share: the CGI environment, the
# raw figures they write, and the servers that several groups talk to.
# Sourced by scripts/bench once its helpers are built and ws_init has run;
# the groups are in bench/rows/<group>.sh.

# The CGI environment of every run; cgi-fcgi forwards all of it. The runs
# here are the invoking user's (root, often), and a gateway uses only a
# table of servers that are down of its own user's: theirs is not the
# table in conf/, which the gateways that the web servers start (as
# WS_USER) make and use.
CGI_ENV=(PATH=/usr/bin:/bin GATEWAY_INTERFACE=CGI/1.1 REQUEST_METHOD=GET
         SERVER_PROTOCOL=HTTP/1.1 SERVER_NAME=127.0.0.1 SERVER_PORT=80
         SCRIPT_NAME=/cgi-bin/bench QUERY_STRING= REMOTE_ADDR=127.0.0.1
         MARBLEWICK_CONFIG_DIR="$WS_DIR/conf"
         MARBLEWICK_HEALTH_FILE="$WS_DIR/work/health")
# shellcheck disable=SC2034 # read by bench/rows/c.sh
POST_ENV=("${CGI_ENV[@]}" REQUEST_METHOD=POST CONTENT_LENGTH="$BIG"
          CONTENT_TYPE=application/octet-stream)

# Runs a command with the CGI environment: cgi COMMAND..., or
# "${CGI_RUN[@]}" COMMAND... where an external command is needed.
CGI_RUN=(env -i "${CGI_ENV[@]}")
cgi() { "${CGI_RUN[@]}" "$@"; }

# Starts a background process that stops with the others.
track() {
  "$@" >>"$WORK/helpers.log" 2>&1 </dev/null &
  WS_PIDS+=($!)
}

# The value of KEY in a line of `measure`'s output.
field() { sed -n "s/.*\\b$2=\\([^ ]*\\).*/\\1/p" <<<"$1"; }

# ------------------------------------------------------------ raw figures
# Every figure goes to $RAW as one JSON object a line, which bench/report.py
# turns into the table, the run's JSON file and the picture.

# raw GROUP PROGRAM [KEY=VALUE...]: figures of one program. A value that
# reads as a number is written as one, but for the keys case, note and
# missing (why the program has no figures), which are always text; an empty
# value is left out.
raw() {
  local args=(--arg group "$1" --arg program "$2") kv key value
  local number='^-?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?$'
  shift 2
  for kv in "$@"; do
    key="${kv%%=*}" value="${kv#*=}"
    [ -n "$value" ] || continue
    case $key in
      case | note | missing) args+=(--arg "$key" "$value") ;;
      *)
        if [[ $value =~ $number ]]; then
          args+=(--argjson "$key" "$value")
        else
          args+=(--arg "$key" "$value")
        fi ;;
    esac
  done
  jq -cn "${args[@]}" '$ARGS.named' >>"$RAW"
}

# raw_measure GROUP PROGRAM LINE [KEY=VALUE...]: the figures of one line of
# `measure`'s output (wall_ms=... cpu_ms=... maxrss_kib=... failed=...).
raw_measure() {
  local group="$1" program="$2" line="$3"
  shift 3
  local figures
  read -r -a figures <<<"$line"
  raw "$group" "$program" "${figures[@]}" "$@"
}

# skip GROUP LABEL REASON: a part of a group that did not run.
skip() {
  jq -cn --arg group "$1" --arg skip "$2" --arg reason "$3" '$ARGS.named' \
    >>"$RAW"
}

# ------------------------------------------------------------ shared parts
# Compares what a command writes with a file; prints why when it differs.
same_output() {
  local name="$1" ref="$2"; shift 2
  local status=0
  timeout -k 5 60 "$@" >"$WORK/check.out" 2>>"$WORK/helpers.log" || status=$?
  if [ $status -ne 0 ]; then
    echo "   $name: exit status $status" | tee -a "$LOG"
    return 1
  fi
  if ! cmp -s "$WORK/check.out" "$ref"; then
    echo "   $name: output differs from the reference" \
      "($(stat -c %s "$WORK/check.out") bytes, not $(stat -c %s "$ref"));" \
      "kept in $OUT/differs.out" | tee -a "$LOG"
    cp "$WORK/check.out" "$OUT/differs.out"
    return 1
  fi
}

# A FastCGI responder on a free port; sets FCGI_PORT.
start_responder() {
  FCGI_PORT="$(ws_free_port)"
  track "$OUT/fcgi-responder" "127.0.0.1:$FCGI_PORT" "$@"
  ws_wait_port "$FCGI_PORT"
}

# The demo servers of a 5-byte answer and of 50 MiB answers in 64 KiB and
# 1 MiB chunks, the gateway installed as a client of each, two FastCGI
# responders for cgi-fcgi, and the references of the output checks:
# small.out (5 bytes) and big.out (50 MiB). Sets GW_SMALL (and GW_SHARED)
# to 1 when the gateway (and its shared-libc build) answers as it should.
bench_setup() {
  "$OUT/trivial-cgi-static" >"$WORK/small.out"
  GW_SMALL=0 GW_SHARED=0
  if [ "$HAVE_SERVER" = 1 ]; then
    ws_start_demo_server "$DEMO" --body-bytes 5
    PORT_SMALL=$WS_DEMO_PORT
    ws_start_demo_server "$DEMO" --body-bytes "$BIG" --chunk-size 65536
    PORT_64K=$WS_DEMO_PORT
    ws_start_demo_server "$DEMO" --body-bytes "$BIG" --chunk-size 1048576
    PORT_1M=$WS_DEMO_PORT
    "$OUT/floor-client" "$PORT_64K" >"$WORK/big.out"
    if [ "$HAVE_GATEWAY" = 1 ]; then
      # One installed copy per client; each client's server is one demo
      # server. body.cgi lists its server twice, as a fail-over list: the
      # gateway then selects a server and looks for a user reference in
      # the request body.
      local name
      for name in small.cgi c64k.cgi c1m.cgi body.cgi; do
        ws_install_gateway "$GATEWAY" "$name"
      done
      [ ! -x "$GATEWAY_SHARED" ] ||
        ws_install_gateway "$GATEWAY_SHARED" shared.cgi
      # body.cgi takes the 50 MiB and 200 MiB bodies of c and u, past the
      # default MAXREQUESTBODY of 8 MiB.
      # shellcheck disable=SC2034 # read by ws_clients_ini (tests/webserver/lib.sh)
      WS_CLIENT_LINES[body.cgi]=$'MAXREQUESTBODY=1G\r\n'
      ws_clients_ini "small.cgi=127.0.0.1,$PORT_SMALL" \
        "c64k.cgi=127.0.0.1,$PORT_64K" "c1m.cgi=127.0.0.1,$PORT_1M" \
        "shared.cgi=127.0.0.1,$PORT_SMALL" \
        "body.cgi=127.0.0.1,$PORT_SMALL:127.0.0.1,$PORT_SMALL"
      same_output gateway "$WORK/small.out" "${CGI_RUN[@]}" "$CGI/small.cgi" &&
        GW_SMALL=1
      # shellcheck disable=SC2034 # GW_SHARED is read by bench/rows/a.sh, e.sh
      [ $GW_SMALL = 0 ] || [ ! -x "$CGI/shared.cgi" ] ||
        ! same_output "shared-libc gateway" "$WORK/small.out" \
          "${CGI_RUN[@]}" "$CGI/shared.cgi" || GW_SHARED=1
    fi
  fi
  start_responder 5
  # shellcheck disable=SC2034 # read by bench/rows/a.sh, c.sh
  FCGI_SMALL=$FCGI_PORT
  start_responder "$BIG" 65536
  # shellcheck disable=SC2034 # read by bench/rows/b.sh
  FCGI_BIG=$FCGI_PORT
}

# The 50 MiB request body of c and g, made once. No zero byte: the
# gateway's search for a user reference reads it to the end.
bench_body() {
  [ -f "$WORK/body" ] ||
    head -c "$BIG" /dev/urandom | tr '\000' '\001' >"$WORK/body"
}

# nginx with fcgiwrap (NGINX_PORT) and Apache with mod_cgid (APACHE_PORT),
# started once, with the trivial CGI and the protocol floor as CGI
# programs besides the gateways.
bench_web_servers() {
  [ -z "${NGINX_PORT:-}" ] || return 0
  cp "$OUT/trivial-cgi-static" "$CGI/trivial.cgi"
  cp "$OUT/floor-client" "$CGI/floor.cgi"
  chmod 755 "$CGI/trivial.cgi" "$CGI/floor.cgi"
  [ "$HAVE_SERVER" = 0 ] || echo "$PORT_SMALL" >"$WS_DIR/conf/floor.port"
  NGINX_PORT="$(ws_free_port)"
  ws_start_nginx "$NGINX_PORT" >>"$LOG" 2>&1
  APACHE_PORT="$(ws_free_port)"
  ws_start_apache "$APACHE_PORT" >>"$LOG" 2>&1
}

# wrk at $2 connections on $1 for WRK_SECONDS: "rps p50_ms p99_ms requests",
# or nothing when the answers are wrong or some failed.
wrk_figures() {
  local url="$1" conns="$2" body out
  body="$(curl -s --max-time 10 "$url" || true)"
  if [ "$body" != abcde ]; then
    echo "   $url answers \"${body:0:60}\"" | tee -a "$LOG" >&2
    return 0
  fi
  out="$(timeout -k 5 $((WRK_SECONDS + 30)) wrk -t2 -c"$conns" \
    -d"${WRK_SECONDS}s" --latency --timeout 10s "$url" 2>&1 || true)"
  echo "$out" >>"$LOG"
  if grep -q 'Non-2xx\|Socket errors' <<<"$out"; then
    echo "   $url: errors under load (see $LOG)" | tee -a "$LOG" >&2
    return 0
  fi
  awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /s$/) return v * 1000
      return v
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    / requests in / { n = $1 }
    END { if (rps != "") print rps, p50, p99, n }' <<<"$out"
}

# raw_wrk GROUP PROGRAM "FIGURES" [KEY=VALUE...]: wrk_figures' line as raw
# figures; "FAILED under load" as the reason when it is empty.
raw_wrk() {
  local group="$1" program="$2" line="$3"
  shift 3
  if [ -z "$line" ]; then
    raw "$group" "$program" missing="FAILED under load" "$@"
    return
  fi
  local rps p50 p99 requests
  read -r rps p50 p99 requests <<<"$line"
  raw "$group" "$program" rps="$rps" p50_ms="$p50" p99_ms="$p99" \
    requests="$requests" "$@"
}
