# shellcheck shell=bash
# What only a long-lived front end does, through nginx and mwfcgi: rotation
# over servers, the refresher, surviving a server that goes away under
# load, a stop with requests in flight, and streamed answers (nginx told
# not to buffer them). Sourced after cases.sh; expects
# DEMO_SERVER and MWFCGI. ws_fcgi_setup before ws_setup_clients (it adds
# clients), ws_fcgi_cases once nginx runs. The rotation and the refresher
# alone, for a front end without mwfcgi's master (mwfcgi.exe under Wine):
# ws_fcgi_rotation_setup, an instance each for rotate.cgi and
# refresh.cgi, then ws_fcgi_rotation_cases.

# Two application servers, A answering "abc" and B "abcd", and two clients:
# rotate.cgi over both, refresh.cgi on A.
ws_fcgi_rotation_setup() {
  ws_start_demo_server "$DEMO_SERVER" --workers 2 --body-bytes 3
  FCGI_PORT_A=$WS_DEMO_PORT
  ws_start_demo_server "$DEMO_SERVER" --workers 2 --body-bytes 4
  FCGI_PORT_B=$WS_DEMO_PORT
  WS_EXTRA_CLIENTS+=("rotate.cgi=127.0.0.1,$FCGI_PORT_A:127.0.0.1,$FCGI_PORT_B"
                     "refresh.cgi=127.0.0.1,$FCGI_PORT_A")
}

ws_fcgi_setup() {
  ws_fcgi_rotation_setup
  # The survival server runs on a fixed port so that it can come back. It
  # forks a process per connection: stopped, it takes no new connection
  # and lets the conversations under way finish.
  SURVIVE_PORT=$(ws_free_port)
  ws_start_demo_server "$DEMO_SERVER" --port "$SURVIVE_PORT" --fork \
    --body-bytes 100
  SURVIVE_PID=$WS_DEMO_PID
  ws_start_demo_server "$DEMO_SERVER" --workers 4 --body-bytes 100 \
    --delay-ms 1500
  local slow_port=$WS_DEMO_PORT
  # An application that streams and tells nginx itself not to buffer.
  ws_start_demo_server "$DEMO_SERVER" --fork --body-bytes 12 --chunks 2 \
    --pause-ms 1000 --header "X-Accel-Buffering: no"
  local unbuffered_port=$WS_DEMO_PORT
  WS_EXTRA_CLIENTS+=("survive.cgi=127.0.0.1,$SURVIVE_PORT"
                     "slow.cgi=127.0.0.1,$slow_port"
                     "unbuffered.cgi=127.0.0.1,$unbuffered_port")
}

# Starts the instances of the clients added by ws_fcgi_setup.
ws_fcgi_install() {
  ws_start_mwfcgi rotate.cgi --workers 1
  ws_start_mwfcgi refresh.cgi --workers 1
  ws_start_mwfcgi survive.cgi --workers 4
  SURVIVE_MASTER=$WS_MWFCGI_PID
  ws_start_mwfcgi slow.cgi --workers 4
  SLOW_MASTER=$WS_MWFCGI_PID
  ws_start_mwfcgi unbuffered.cgi --workers 1
  WS_CLIENTS+=(rotate.cgi refresh.cgi survive.cgi slow.cgi unbuffered.cgi)
}

ws_fcgi_cases() {
  local base="$1"

  # Streaming through nginx: stream.cgi's location has fastcgi_buffering
  # off; unbuffered.cgi's answer carries X-Accel-Buffering: no.
  ws_streaming_case "$base" stream.cgi
  ws_streaming_case "$base" unbuffered.cgi

  ws_fcgi_rotation_cases "$base"
  ws_fcgi_survival "$base"
  ws_fcgi_stop "$base"
}

# The clients of ws_fcgi_rotation_setup, each served by one process (one
# worker): rotation over the two servers, then a changed clients.ini used
# without a restart.
ws_fcgi_rotation_cases() {
  local base="$1"
  # Rotation: one worker, two servers, no user reference: each request
  # starts where the last one left off.
  local seen="" i
  for i in 1 2 3 4; do seen+="$(curl -sS "$base/cgi-bin/rotate.cgi") "; done
  ws_check "rotation: requests alternate between the servers" \
    test "$seen" = "abc abcd abc abcd "

  # The refresher: a changed server list is used without a restart.
  [ "$(curl -sS "$base/cgi-bin/refresh.cgi")" = abc ] ||
    ws_fail "refresher: the first server answers"
  local args=() arg
  for arg in "${WS_CLIENTS_INI_ARGS[@]}"; do
    [[ "$arg" == refresh.cgi=* ]] && arg="refresh.cgi=127.0.0.1,$FCGI_PORT_B"
    args+=("$arg")
  done
  ws_clients_ini "${args[@]}"
  local started=$SECONDS body=""
  while [ $((SECONDS - started)) -lt 10 ]; do
    body="$(curl -sS "$base/cgi-bin/refresh.cgi")"
    [ "$body" = abcd ] && break
    sleep 0.2
  done
  ws_check "refresher: the new server list is used within 7 s" \
    test "$body" = abcd -a $((SECONDS - started)) -le 7
}

# 2000 requests from 32 connections while the application server stops
# and comes back: every answer is the whole answer or the 602 page, every
# worker lives on, nothing hangs. The exceptions are connections that the
# system had completed for the server but the server never took before it
# stopped: each is reset, and its answer is the whole 604 page when the
# reset comes while the request is being sent, the whole 605 page when it
# comes after. A cut, mixed or empty answer is a fault.
ws_fcgi_survival() {
  local base="$1" dir="$WS_DIR/survival" i
  mkdir -p "$dir"
  local workers_before
  workers_before="$(ws_mwfcgi_workers "$SURVIVE_MASTER")"
  for i in $(seq 2000); do
    printf 'url = "%s/cgi-bin/survive.cgi?n=%d"\noutput = "%s/r%d"\n' \
      "$base" "$i" "$dir" "$i"
  done >"$dir/curl.conf"
  # Each transfer's status, size and curl exit code, for the log of a
  # failed run.
  timeout -k 5 120 curl -sS -Z --parallel-max 32 --max-time 30 \
    -w '%{http_code} %{size_download} %{exitcode} %{url}\n' \
    -K "$dir/curl.conf" >"$dir/transfers" 2>"$dir/curl.err" &
  local load=$!
  # Stop the server once a fifth of the answers are in, start it again on
  # the same port once two fifths are.
  local n
  for i in $(seq 300); do
    n=$(find "$dir" -name 'r*' -newer "$dir/curl.conf" | wc -l)
    [ "$n" -ge 400 ] && break
    sleep 0.05
  done
  kill -TERM "$SURVIVE_PID"
  for i in $(seq 300); do
    n=$(find "$dir" -name 'r*' | wc -l)
    [ "$n" -ge 800 ] && break
    sleep 0.05
  done
  ws_start_demo_server "$DEMO_SERVER" --port "$SURVIVE_PORT" --fork \
    --body-bytes 100
  local load_status=0
  wait "$load" || load_status=$?
  ws_check "survival: the load finished in time (curl status $load_status)" \
    test "$load_status" -eq 0
  synthetic_body 100 >"$dir/full"
  page_602 survive.cgi "127.0.0.1,$SURVIVE_PORT" >"$dir/602"
  page_604 127.0.0.1 "$SURVIVE_PORT" >"$dir/604"
  page_605 >"$dir/605"
  local full=0 down=0 unsent=0 reset=0 other=0 f
  for i in $(seq 2000); do
    f="$dir/r$i"
    if cmp -s "$f" "$dir/full"; then full=$((full + 1))
    elif cmp -s "$f" "$dir/602"; then down=$((down + 1))
    elif cmp -s "$f" "$dir/605"; then reset=$((reset + 1))
    elif cmp -s "$f" "$dir/604"; then unsent=$((unsent + 1))
    else
      other=$((other + 1))
      # What it was, for the log of a failed run.
      [ "$other" -gt 3 ] || {
        echo "   other answer r$i (status size exit url):"
        grep "[?&]n=$i\$" "$dir/transfers" || true
        head -c 400 "$f" | cat -v; echo
      }
    fi
  done
  echo "   survival: $full whole answers, $down 602 pages," \
    "$unsent 604 pages, $reset 605 pages, $other other"
  ws_check "survival: every answer is whole or an error page" \
    test "$other" -eq 0 -a "$full" -gt 0 -a "$down" -gt 0
  ws_check "survival: no worker died" \
    test "$(ws_mwfcgi_workers "$SURVIVE_MASTER")" = "$workers_before"
}

# SIGTERM with requests in flight: each is answered whole, the master
# exits 0.
ws_fcgi_stop() {
  local base="$1" dir="$WS_DIR/stop" i pids=()
  mkdir -p "$dir"
  for i in 1 2 3 4; do
    curl -sS --max-time 30 -o "$dir/r$i" "$base/cgi-bin/slow.cgi?n=$i" &
    pids+=($!)
  done
  sleep 0.5
  kill -TERM "$SLOW_MASTER"
  local failed=0
  for i in "${pids[@]}"; do wait "$i" || failed=$((failed + 1)); done
  synthetic_body 100 >"$dir/full"
  local whole=0
  for i in 1 2 3 4; do cmp -s "$dir/r$i" "$dir/full" && whole=$((whole + 1)); done
  ws_check "stop: the 4 requests in flight were answered whole ($whole)" \
    test "$whole" -eq 4 -a "$failed" -eq 0
  local status=0
  wait "$SLOW_MASTER" || status=$?
  ws_check "stop: the master exited 0 (status $status)" test "$status" -eq 0
}
