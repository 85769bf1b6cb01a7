#!/usr/bin/env bash
# Restarts of mwfcgi that lose no request, through nginx under a steady
# load: a running instance is replaced each of the three ways it can be
# while clients send requests (some with a body) one after another:
#   upgrade   SIGUSR2: the master starts the program file on disk, replaced
#             just before as a package upgrade replaces it, and hands it
#             the socket; the old master stops once the new one is ready;
#   unit      a socket unit (socket_unit.sh, as systemd) keeps the socket
#             while the service is stopped and started again;
#   spawn     a second spawn-fcgi instance on a new socket path, renamed
#             over the old one; the old instance takes what is queued on
#             its socket, then stops.
# Every answer must be its own request's echo, whole (no error page, no
# 502), new processes must serve afterwards, and nothing may be left
# running.
# Usage: nginx_fcgi_restart_test.sh MWFCGI DEMO_SERVER LOAD_CLIENT
MWFCGI="$1"
DEMO_SERVER="$2"
LOAD_CLIENT="$3"
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/load.sh"

ws_init nginx-fcgi
[ -x /usr/bin/spawn-fcgi ] || ws_skip "/usr/bin/spawn-fcgi is not installed"

FCGI_DIR="$WS_DIR/run/fcgi"
WORKERS=4
LOAD_SECONDS=3

# Whether process $1 has ended (a zombie nobody reaps counts).
ended() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 0
  [[ "$state" == Z* ]]
}
# Waits up to 10 s for COMMAND... to hold.
await() {
  for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
  return 1
}
# Whether every process in $1, one pid a line, has ended.
all_ended() {
  local pid
  while read -r pid; do
    [ -z "$pid" ] || ended "$pid" || return 1
  done <<<"$1"
}
# Stopped and checked: the pids in $1 (one a line) are not signalled at
# clean-up, when another process may have their numbers.
forget_all() {
  local pid
  while read -r pid; do
    [ -z "$pid" ] || ws_forget_pid "$pid"
  done <<<"$1"
}
# Checks that every process of instance $1, pids in $2, has ended.
check_stopped() {
  if await all_ended "$2"; then
    ws_pass "$1: stopped, nothing of it is left"
    forget_all "$2"
  else
    ws_fail "$1: stopped, nothing of it is left"
  fi
}
# The master $1 and its workers, one pid a line.
instance() { echo "$1"; ws_mwfcgi_workers "$1"; }
has_workers() { [ "$(ws_mwfcgi_workers "$1" | wc -l)" -eq "$WORKERS" ]; }
# The pid in file $1 once it is there and differs from $2.
pid_changed() { [ -s "$1" ] && [ "$(cat "$1")" != "$2" ]; }

# mwfcgi as spawn-fcgi starts it (as WS_USER), on the socket path $1, its
# master's pid in $2, serving client $3; the rest goes to spawn-fcgi's
# command line after --.
spawn() {
  local socket="$1" pidfile="$2" client="$3" as=()
  shift 3
  [ -z "$WS_USER" ] || as=(-u "$WS_USER" -g "$WS_USER")
  env -i PATH=/usr/bin:/bin MARBLEWICK_CONFIG_DIR="$WS_DIR/conf" \
    MARBLEWICK_HEALTH_FILE="$WS_DIR/conf/health" \
    MARBLEWICK_TEMP_DIR="$WS_DIR/spool" \
    /usr/bin/spawn-fcgi -s "$socket" -M 0666 -P "$pidfile" "${as[@]}" \
    -- "$@" --client "$client" --workers "$WORKERS" \
    >>"$WS_DIR/logs/spawn-fcgi.out" 2>&1
  WS_PIDS+=("$(cat "$pidfile")")
}

# Clients on /cgi-bin/$1 for LOAD_SECONDS in the background.
start_load() {
  "$LOAD_CLIENT" --port "$PORT" --path "/cgi-bin/$1" --clients 8 \
    --seconds "$LOAD_SECONDS" --body-every 10 --body-bytes 200000 \
    >"$WS_DIR/load-$1.out" 2>"$WS_DIR/load-$1.err" &
  LOAD_PID=$!
}
# Every answer whole and its own request's, none an error page.
check_load() {
  local status=0 result
  wait "$LOAD_PID" || status=$?
  result="$(cat "$WS_DIR/load-$1.out")"
  echo "$1: $result"
  sed 's/^/  /' "$WS_DIR/load-$1.err" | head -5
  ws_check "$1: every answer whole and its own request's" test "$status" -eq 0
  ws_check "$1: no error page" grep -q ' error_pages=0 ' <<<"$result"
  local requests
  requests="$(sed -n 's/^requests=\([0-9]*\) .*/\1/p' <<<"$result")"
  ws_check "$1: a steady load ($requests requests)" test "${requests:-0}" -ge 50
}
# The processes of the new instance (master $2) are others than those of
# the old one ($1, its master first), which have all ended.
check_replaced() {
  local name="$1" old="$2" new="$3"
  ws_check "$name: the old instance ended (${old//$'\n'/ })" \
    await all_ended "$old"
  ws_check "$name: a new master with $WORKERS workers" \
    await has_workers "$new"
  local shared
  shared="$(comm -12 <(sort <<<"$old") <(instance "$new" | sort))"
  ws_check "$name: no process of the old instance serves" test -z "$shared"
}

ws_start_demo_server "$DEMO_SERVER" --fork --delay-ms 20
ws_clients_ini "upgrade.cgi=127.0.0.1,$WS_DEMO_PORT" \
  "unit.cgi=127.0.0.1,$WS_DEMO_PORT" "spawn.cgi=127.0.0.1,$WS_DEMO_PORT"

# The upgrade: an instance with its own socket file and a pid file.
upgrade_pidfile="$FCGI_DIR/upgrade.cgi.pid"
ws_start_mwfcgi upgrade.cgi --workers "$WORKERS" --pid-file "$upgrade_pidfile"
upgrade_master=$WS_MWFCGI_PID
# The socket unit, which runs mwfcgi from the copy the web server's user
# can reach, as does spawn-fcgi.
cp "$(dirname "$0")/socket_unit.sh" "$WS_DIR/bin/"
chmod 755 "$WS_DIR/bin/socket_unit.sh"
spawn "$FCGI_DIR/unit.cgi.sock" "$WS_DIR/run/unit-holder.pid" unit.cgi \
  /bin/bash "$WS_DIR/bin/socket_unit.sh" "$FCGI_DIR/unit.cgi.pid" \
  "$WS_DIR/bin/mwfcgi"
unit_holder="$(cat "$WS_DIR/run/unit-holder.pid")"
spawn "$FCGI_DIR/spawn.cgi.sock" "$FCGI_DIR/spawn.pid" spawn.cgi \
  "$WS_DIR/bin/mwfcgi"
spawn_master="$(cat "$FCGI_DIR/spawn.pid")"
await test -s "$FCGI_DIR/unit.cgi.pid"
unit_master="$(cat "$FCGI_DIR/unit.cgi.pid")"
WS_PIDS+=("$unit_master")
for master in "$upgrade_master" "$unit_master" "$spawn_master"; do
  await has_workers "$master" || ws_fail "mwfcgi $master started its workers"
done
PORT=$(ws_free_port)
ws_start_nginx_fcgi "$PORT" upgrade.cgi unit.cgi spawn.cgi

# --- upgrade (SIGUSR2) ---
old="$(instance "$upgrade_master")"
socket_inode="$(stat -c %i "$FCGI_DIR/upgrade.cgi.sock")"
start_load upgrade.cgi
sleep 1
# A package upgrade puts a new file in place of the running one.
cp "$WS_DIR/bin/mwfcgi" "$WS_DIR/bin/mwfcgi.new"
mv -f "$WS_DIR/bin/mwfcgi.new" "$WS_DIR/bin/mwfcgi"
kill -USR2 "$upgrade_master"
await pid_changed "$upgrade_pidfile" "$upgrade_master" ||
  ws_fail "upgrade: the pid file names a new master"
new_master="$(cat "$upgrade_pidfile")"
WS_PIDS+=("$new_master")
check_load upgrade.cgi
status=0
await ended "$upgrade_master" && wait "$upgrade_master" || status=$?
ws_check "upgrade: the old master exited with status 0 ($status)" \
  test "$status" -eq 0
check_replaced upgrade "$old" "$new_master"
ws_check "upgrade: the new master runs the file put in place" \
  test "$(readlink "/proc/$new_master/exe")" = "$WS_DIR/bin/mwfcgi"
ws_check "upgrade: the socket file stayed" \
  test "$(stat -c %i "$FCGI_DIR/upgrade.cgi.sock" 2>&1)" = "$socket_inode"
upgrade_all="$old"$'\n'"$(instance "$new_master")"
kill -TERM "$new_master"
check_stopped upgrade "$upgrade_all"
ws_check "upgrade: the new master removed the socket and pid files" \
  test ! -e "$FCGI_DIR/upgrade.cgi.sock" -a ! -e "$upgrade_pidfile"

# --- socket unit (restart on the socket it keeps) ---
old="$(instance "$unit_master")"
start_load unit.cgi
sleep 1
kill -HUP "$unit_holder"
await pid_changed "$FCGI_DIR/unit.cgi.pid" "$unit_master" ||
  ws_fail "unit: a new mwfcgi started"
new_master="$(cat "$FCGI_DIR/unit.cgi.pid")"
WS_PIDS+=("$new_master")
check_load unit.cgi
check_replaced unit "$old" "$new_master"
unit_all="$unit_holder"$'\n'"$old"$'\n'"$(instance "$new_master")"
kill -TERM "$unit_holder"
check_stopped unit "$unit_all"

# --- spawn-fcgi (a new instance, its socket renamed over the old one) ---
old="$(instance "$spawn_master")"
start_load spawn.cgi
sleep 1
spawn "$FCGI_DIR/spawn.cgi.sock.new" "$FCGI_DIR/spawn.pid.new" spawn.cgi \
  "$WS_DIR/bin/mwfcgi"
new_master="$(cat "$FCGI_DIR/spawn.pid.new")"
await has_workers "$new_master" || ws_fail "spawn: the new instance started"
mv -f "$FCGI_DIR/spawn.cgi.sock.new" "$FCGI_DIR/spawn.cgi.sock"
# What reached the old socket before the rename still waits there: the
# old instance takes it before it stops (docs/mwfcgi.md).
old_drained() {
  ! ss -xlpH | awk -v me="pid=$spawn_master," \
    'index($0, me) && $3 > 0 { queued = 1 } END { exit !queued }'
}
sleep 0.1
await old_drained || ws_fail "spawn: the old queue drained"
kill -TERM "$spawn_master"
check_load spawn.cgi
check_replaced spawn "$old" "$new_master"
spawn_all="$old"$'\n'"$(instance "$new_master")"
kill -TERM "$new_master"
check_stopped spawn "$spawn_all"

ws_summary
