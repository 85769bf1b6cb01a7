# shellcheck shell=bash
# g: requests per second, latency and worker memory of mwfcgi through nginx,
# against the CGI gateway through fcgiwrap at the same concurrency, the
# trivial CGI through fcgiwrap (fcgiwrap's own ceiling, for the picture)
# and a FastCGI floor: a minimal libfcgi responder (bench/fcgi_floor.c)
# that holds the protocol's least conversation with the same application
# server. That server runs as a prefork pool (--workers), and its own
# ceiling, with no web server in front (bench/mwsp_load.c), is measured
# first. BENCH_CONNS lists the numbers of connections (8 and 32 unless
# told). Last, the system calls that mwfcgi and the floor make for
# SYSCALL_REQUESTS requests sent one after another: a figure that the
# load of the machine does not move the way it moves the others.
FCGI_WORKERS_DEMO=4
SYSCALL_REQUESTS=1000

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

# The processes of the tree under $1: itself and its children.
process_tree() { echo "$1"; ps -o pid= --ppid "$1" | tr -d ' '; }

# Counts the system calls of the processes $3... while $2 answers
# SYSCALL_REQUESTS requests one after another (curl, one connection to
# nginx, which opens a FastCGI connection for each), with the tool $1:
# strace (-c -f), which slows the processes it traces so much that the
# application server's answer always waits for them, so that the count is
# that of the calls a request needs and the load of the machine does not
# move it; or perf (raw_syscalls:sys_enter), at full speed, where a
# program that waits for readiness makes calls that depend on the timing.
# Sets COUNTED to the count, or to nothing when an answer was wrong or the
# tool did not count.
count_syscalls() {
  local tool="$1" url="$2" out="$WORK/syscalls.out" counter answers
  shift 2
  COUNTED=""
  rm -f "$out"
  if [ "$tool" = perf ]; then
    perf stat -e raw_syscalls:sys_enter -x, -o "$out" -p "$(IFS=,; echo "$*")" \
      2>>"$LOG" &
  else
    local attach=() pid
    for pid in "$@"; do attach+=(-p "$pid"); done
    strace -c -f -qq -o "$out" "${attach[@]}" 2>>"$LOG" &
  fi
  counter=$!
  WS_PIDS+=("$counter")
  # Counting starts once the tool has attached to every process.
  sleep 1
  answers="$(curl -s -w '%{http_code}\n' --max-time 300 \
    "$url?n=[1-$SYSCALL_REQUESTS]" 2>>"$LOG" | grep -c '^abcde200$' || true)"
  sleep 0.5
  kill -INT "$counter" 2>/dev/null || true
  wait "$counter" 2>/dev/null || true
  if [ "$answers" != "$SYSCALL_REQUESTS" ]; then
    echo "   $url: $answers of $SYSCALL_REQUESTS answers right" |
      tee -a "$LOG" >&2
    return 0
  fi
  { echo "   $tool, $url:"; cat "$out"; } >>"$LOG"
  if [ "$tool" = perf ]; then
    COUNTED="$(awk -F, '$3 == "raw_syscalls:sys_enter" { print $1 }' "$out")"
  else
    COUNTED="$(awk '$NF == "total" { print $4 }' "$out")"
  fi
}

# True when the tool $1 (strace or perf) counts system calls here.
counter_works() {
  case $1 in
    strace) strace -c -qq -o /dev/null true ;;
    perf) perf stat -e raw_syscalls:sys_enter -x, -o /dev/null -- true ;;
  esac >/dev/null 2>&1
}

# The system calls per request of the floor (its first process and the
# workers it forked) and of mwfcgi (its master and workers), with each tool
# that works here.
bench_g_syscalls() {
  local floor_pids mwfcgi_pids tool program
  floor_pids="$(process_tree "$1")"
  mwfcgi_pids="$(process_tree "$2")"
  for tool in strace perf; do
    if ! counter_works "$tool"; then
      for program in floor mwfcgi; do
        raw g "$program" case="syscalls-$tool" missing="no working $tool"
      done
      continue
    fi
    for program in floor mwfcgi; do
      local pids=$floor_pids name=ffloor
      [ $program = floor ] || pids=$mwfcgi_pids name=fsmall
      # shellcheck disable=SC2086 # one process id a word
      count_syscalls "$tool" "$3/$name" $pids
      if [ -n "$COUNTED" ]; then
        raw g "$program" case="syscalls-$tool" calls="$COUNTED" \
          requests="$SYSCALL_REQUESTS"
      else
        raw g "$program" case="syscalls-$tool" missing="no count (see the log)"
      fi
    done
  done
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
  local floor=$!
  WS_PIDS+=("$floor")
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

  # System calls per request, the floor's first.
  bench_g_syscalls "$floor" "$master" "$base"
}
