#!/usr/bin/env bash
# What a systemd socket unit does for its service (Accept=no), for the
# restart tests: started by spawn-fcgi with the listening socket on
# descriptor 0, it keeps that socket open and runs COMMAND with it as
# descriptor 3 (LISTEN_FDS=1, LISTEN_PID), writing COMMAND's pid to
# PIDFILE. SIGHUP restarts COMMAND as `systemctl restart` does: SIGTERM, wait
# for its end, start it again on the same socket, where connections wait in
# the queue meanwhile. SIGTERM stops COMMAND and ends this script.
# Usage: spawn-fcgi -s SOCKET ... -- socket_unit.sh PIDFILE COMMAND...
set -u
pidfile="$1"
shift
# Descriptor 4 holds the socket; nothing else gets descriptor 0.
exec 4<&0 0</dev/null

child=0
start() {
  (
    exec 3<&4 4<&-
    export LISTEN_FDS=1 LISTEN_PID="$BASHPID"
    exec "$@"
  ) &
  child=$!
  echo "$child" >"$pidfile.new"
  mv -f "$pidfile.new" "$pidfile"
}

# Waits for the child to end, through the signals that interrupt wait.
await_child() {
  while kill -0 "$child" 2>/dev/null; do
    wait "$child" 2>/dev/null || true
  done
}

restart=0
ending=0
trap 'restart=1' HUP
trap 'ending=1' TERM INT
start "$@"
while :; do
  wait "$child" 2>/dev/null
  status=$?
  if [ "$ending" = 1 ]; then
    kill -TERM "$child" 2>/dev/null
    await_child
    exit 0
  fi
  if [ "$restart" = 1 ]; then
    restart=0
    kill -TERM "$child" 2>/dev/null
    await_child
    start "$@"
    continue
  fi
  # The service ended by itself: so does the unit, with its status.
  kill -0 "$child" 2>/dev/null || exit "$status"
done
