# shellcheck shell=bash
# The load test: concurrent clients through a web server against two
# application servers, one of which is stopped and started again over and
# over. Every answer must be the echo of its own request (mw-load-client
# checks the id each one carries), and afterwards no gateway process, no
# spooled body and no change to clients.ini may be left. The gateway is the
# CGI program (GATEWAY, under Apache's mod_cgid) or an mwfcgi instance
# (MWFCGI, behind nginx). Sourced after lib.sh; expects DEMO_SERVER,
# LOAD_CLIENT and the gateway of the mode.

# The restarting server: on its own port, so that it comes back where the
# gateway expects it. Sets WS_LOAD_B_PID.
ws_load_start_b() {
  "$DEMO_SERVER" --port "$WS_LOAD_B_PORT" --fork \
    >>"$WS_DIR/logs/demo-server-b.out" 2>&1 </dev/null &
  WS_LOAD_B_PID=$!
  WS_PIDS+=("$WS_LOAD_B_PID")
  ws_wait_port "$WS_LOAD_B_PORT"
}

# Stops it by its pid; its children finish the conversations they hold.
ws_load_stop_b() {
  kill -TERM "$WS_LOAD_B_PID" 2>/dev/null || true
  for _ in $(seq 50); do
    kill -0 "$WS_LOAD_B_PID" 2>/dev/null || break
    sleep 0.1
  done
  ws_forget_pid "$WS_LOAD_B_PID"
}

# A process that has ended: its pid must not be signalled again at
# clean-up.
ws_forget_pid() {
  local kept=() pid
  for pid in "${WS_PIDS[@]}"; do
    [ "$pid" = "$1" ] || kept+=("$pid")
  done
  WS_PIDS=("${kept[@]}")
}

# True when no process's command line holds the pattern.
ws_none_running() { ! pgrep -f "$1" >/dev/null; }

# ws_load_setup RETRY [MODE]: sets up the client load.cgi with the two
# servers (SERVERRETRYSECONDS=RETRY) and its gateway: with MODE cgi (the
# default) a copy of the CGI program, with fcgi an mwfcgi instance (its
# options in WS_LOAD_MWFCGI_ARGS). Call before starting the web server.
WS_LOAD_MODE=cgi
WS_LOAD_MWFCGI_ARGS=()
WS_LOAD_A_PORT=""
ws_load_setup() {
  local retry="$1"
  WS_LOAD_MODE="${2:-cgi}"
  # A second set-up in the same directory keeps the servers of the first.
  if [ -z "$WS_LOAD_A_PORT" ]; then
    ws_start_demo_server "$DEMO_SERVER" --fork
    WS_LOAD_A_PORT=$WS_DEMO_PORT
    WS_LOAD_B_PORT=$(ws_free_port)
    ws_load_start_b
  fi
  local f="$WS_DIR/conf/clients.ini"
  printf '[MarbleWick Client Definitions]\r\nload.cgi=\r\n\r\n' >"$f"
  printf '[load.cgi]\r\nMARBLEWICK_SERVER=127.0.0.1,%s:127.0.0.1,%s\r\n' \
    "$WS_LOAD_A_PORT" "$WS_LOAD_B_PORT" >>"$f"
  printf 'SERVERRETRYSECONDS=%s\r\n\r\n' "$retry" >>"$f"
  ws_own "$f"
  cp "$f" "$WS_DIR/clients.ini.before"
  if [ "$WS_LOAD_MODE" = fcgi ]; then
    ws_start_mwfcgi load.cgi "${WS_LOAD_MWFCGI_ARGS[@]}"
    WS_LOAD_MASTER=$WS_MWFCGI_PID
  else
    ws_install_gateway "$GATEWAY" load.cgi
  fi
}

# Spooled bodies that a running mwfcgi worker still holds open (unnamed
# files in spool/), one line each; nothing when none.
ws_load_held_spools() {
  local pid
  for pid in $(ws_mwfcgi_workers "$WS_LOAD_MASTER"); do
    find "/proc/$pid/fd" -lname "$WS_DIR/spool/*" -printf '%p -> %l\n' \
      2>/dev/null || true
  done
}

# What an mwfcgi instance must leave once the load is over: every worker
# still there, holding no spooled body; then, stopped with SIGTERM, the
# master exits 0 and no process of it is left.
ws_load_check_fcgi() {
  local workers
  workers="$(ws_mwfcgi_workers "$WS_LOAD_MASTER")"
  ws_check "load: mwfcgi kept its workers ($(wc -w <<<"$workers") running)" \
    test -n "$workers" -a "$workers" = "$WS_LOAD_WORKERS_BEFORE"
  ws_check "load: no worker holds a spooled body" \
    test -z "$(ws_load_held_spools)"
  kill -TERM "$WS_LOAD_MASTER"
  local status=0
  wait "$WS_LOAD_MASTER" || status=$?
  ws_forget_pid "$WS_LOAD_MASTER"
  ws_check "load: mwfcgi stopped with status 0 (status $status)" \
    test "$status" -eq 0
  # The master and its workers all name the instance's socket.
  local mine="$WS_DIR/run/fcgi/load.cgi.sock"
  for _ in $(seq 50); do
    ws_none_running "$mine" && break
    sleep 0.1
  done
  ws_check "load: no mwfcgi process left" ws_none_running "$mine"
}

# ws_load_run PORT SECONDS CLIENTS PERIOD: runs the clients against the web
# server on PORT for SECONDS while the second server is stopped in the
# middle of every PERIOD seconds and started again at its end; then checks
# what was left behind. Sets WS_LOAD_RESULT to the clients' summary line.
ws_load_run() {
  local port="$1" seconds="$2" clients="$3" period="$4"
  local half
  half=$(awk -v p="$period" 'BEGIN { print p / 2 }')
  [ "$WS_LOAD_MODE" != fcgi ] ||
    WS_LOAD_WORKERS_BEFORE="$(ws_mwfcgi_workers "$WS_LOAD_MASTER")"
  # Every tenth request carries a body above the gateway's memory limit.
  "$LOAD_CLIENT" --port "$port" --path /cgi-bin/load.cgi \
    --clients "$clients" --seconds "$seconds" --body-every 10 \
    --body-bytes 1500000 >"$WS_DIR/load.out" 2>"$WS_DIR/load.err" &
  local client=$!
  local stops=0
  while kill -0 "$client" 2>/dev/null; do
    sleep "$half"
    kill -0 "$client" 2>/dev/null || break
    ws_load_stop_b
    stops=$((stops + 1))
    sleep "$half"
    ws_load_start_b
  done
  local status=0
  wait "$client" || status=$?
  WS_LOAD_RESULT="$(cat "$WS_DIR/load.out") restarts=$stops"
  echo "$WS_LOAD_RESULT"
  sed 's/^/  /' "$WS_DIR/load.err" | head -20
  ws_check "load: every answer was its own request's, none lost" \
    test "$status" -eq 0
  ws_check "load: the second server was stopped and started" \
    test "$stops" -ge 1

  # Nothing left behind: no gateway process once the answers are in (the
  # CGI program's), no spooled body held by a worker that lives on
  # (mwfcgi's), no demo-server child of a stopped instance, no spooled body.
  if [ "$WS_LOAD_MODE" = fcgi ]; then
    ws_load_check_fcgi
  else
    for _ in $(seq 50); do
      pgrep -f "$WS_DIR/cgi-bin/" >/dev/null || break
      sleep 0.1
    done
    ws_check "load: no gateway process left" ws_none_running "$WS_DIR/cgi-bin/"
  fi
  for _ in $(seq 50); do
    [ "$(pgrep -f -- "--port $WS_LOAD_B_PORT --fork" | wc -l)" -le 1 ] && break
    sleep 0.1
  done
  ws_check "load: no server process left but the running one" \
    test "$(pgrep -f -- "--port $WS_LOAD_B_PORT --fork" | wc -l)" -le 1
  ws_check "load: no temporary file left" \
    test -z "$(ls -A "$WS_DIR/spool")"
  ws_check "load: clients.ini intact" \
    cmp -s "$WS_DIR/conf/clients.ini" "$WS_DIR/clients.ini.before"
}
