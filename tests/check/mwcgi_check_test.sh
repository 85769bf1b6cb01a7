#!/usr/bin/env bash
# mwcgi-check as an administrator runs it: configurations with each kind of
# problem, exact exit statuses, --json checked by a JSON parser, probes
# against mwsp-demo-server on 127.0.0.1 and against a closed port, and the
# file left byte for byte as it was.
# A fake server that answers a little at a time checks the probe's time
# limit.
# Usage: mwcgi_check_test.sh MWCGI_CHECK DEMO_SERVER
CHECK="$1"
DEMO_SERVER="$2"
set -u

command -v python3 >/dev/null || { echo "skipped: python3 is not installed"; exit 77; }

DIR="$(mktemp -d /tmp/mwcgi-check.XXXXXX)"
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  rm -rf "$DIR"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

PASSED=0
FAILED=0
pass() { PASSED=$((PASSED + 1)); echo "ok   $1"; }
fail() { FAILED=$((FAILED + 1)); echo "FAIL $1"; }

# run CONFIG_DIR ARGS...: runs the check (bounded in time) into $DIR/out and
# $DIR/err; its exit status in $STATUS.
run() {
  local dir="$1"; shift
  timeout 30 "$CHECK" --config-dir "$dir" "$@" >"$DIR/out" 2>"$DIR/err"
  STATUS=$?
}

# expect NAME STATUS PATTERN...: the last run ended with STATUS and its
# output holds every fixed-string PATTERN.
expect() {
  local name="$1" want="$2"; shift 2
  local ok=1 pattern
  [ "$STATUS" -eq "$want" ] || { ok=0; echo "  exit status $STATUS, not $want"; }
  for pattern in "$@"; do
    grep -qF -- "$pattern" "$DIR/out" || { ok=0; echo "  missing: $pattern"; }
  done
  if [ $ok -eq 1 ]; then pass "$name"; else fail "$name"; sed 's/^/  | /' "$DIR/out"; fi
}

# json_valid NAME: the last run's output is one JSON object whose "status"
# is the exit status.
json_valid() {
  if python3 -m json.tool "$DIR/out" >/dev/null &&
     python3 -c 'import json,sys; sys.exit(0 if json.load(open(sys.argv[1]))["status"] == int(sys.argv[2]) else 1)' \
       "$DIR/out" "$STATUS"; then
    pass "$1: valid JSON with the exit status"
  else
    fail "$1: valid JSON with the exit status"; sed 's/^/  | /' "$DIR/out"
  fi
}

# config NAME CONTENT: a configuration directory holding clients.ini with
# CONTENT (printf format, so \r\n are line ends).
config() {
  mkdir -p "$DIR/$1"
  # shellcheck disable=SC2059
  printf "$2" >"$DIR/$1/clients.ini"
}

INDEX='[MarbleWick Client Definitions]\r\nshop=\r\n\r\n'
ROOTS='FILEREQUESTROOTS=/srv/shop\r\n'

# ---- Usage ----------------------------------------------------------------
for args in "--bogus" "--probe=fast" "--config-dir" "--probe-timeout 0"; do
  # shellcheck disable=SC2086
  timeout 30 "$CHECK" $args >"$DIR/out" 2>"$DIR/err"
  STATUS=$?
  if [ "$STATUS" -eq 2 ] && grep -q '^usage: mwcgi-check' "$DIR/err"; then
    pass "bad usage ($args): status 2 and the usage"
  else
    fail "bad usage ($args): status $STATUS"
  fi
done
timeout 30 "$CHECK" --help >"$DIR/out" 2>&1
STATUS=$?
expect "--help" 0 "usage: mwcgi-check"

# ---- Configurations ---------------------------------------------------------
config good "${INDEX}[shop]\r\nMARBLEWICK_SERVER=app1,10.0.0.5,18155:10.0.0.6,18155\r\nCLIENTIOTIMEOUT=60\r\nFORCE_SERVER_ARG_NAME=server\r\n${ROOTS}"
run "$DIR/good"
expect "well-formed file" 0 "client shop: stanza [shop] at line 4" \
  "1. app1,10.0.0.5,18155  tag app1  host 10.0.0.5  port 18155" \
  "2. 10.0.0.6,18155  host 10.0.0.6  port 18155" \
  "CLIENTIOTIMEOUT: 60 (60000 ms)" "FORCE_SERVER_ARG_NAME: server" \
  "SERVERRETRYSECONDS: not set: 10 s, the default" \
  "FILEREQUESTROOTS: /srv/shop" "1 client checked: 0 errors, 0 warnings"
run "$DIR/good" --json
json_valid "well-formed file"

config noroots "${INDEX}[shop]\r\nMARBLEWICK_SERVER=127.0.0.1,18155\r\n"
run "$DIR/noroots"
expect "warnings alone leave status 0" 0 \
  "warning: line 4: FILEREQUESTROOTS is not set" "0 errors, 1 warning"

mkdir -p "$DIR/nofile"
run "$DIR/nofile"
expect "missing file" 1 "could not open file $DIR/nofile/clients.ini"
if [ -e "$DIR/nofile/clients.ini" ]; then fail "missing file is not created"; else pass "missing file is not created"; fi
run "$DIR/nofile" --json
json_valid "missing file"

config empty ""
run "$DIR/empty"
expect "empty file" 1 "Invalid size (0) of the file"

config syntax "${INDEX}[shop]\r\nMARBLEWICK_SERVER=h,1\r\n[blog]\r\n"
run "$DIR/syntax"
expect "syntax error with its line" 1 "error: line 6: syntax error: the reader stops here"
run "$DIR/syntax" --json
json_valid "syntax error"

config orphans '[MarbleWick Client Definitions]\r\nshop=\r\nblog=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=h,1\r\nFILEREQUESTROOTS=/srv\r\n\r\n[old]\r\nMARBLEWICK_SERVER=h,2\r\n'
run "$DIR/orphans"
expect "index entry without stanza, and the reverse" 1 \
  "error: line 3: listed in the index but has no stanza" \
  "error: line 9: stanza [old] is not listed in the index"
run "$DIR/orphans" shop
expect "named client: the other index entry is a file problem" 1 \
  "error: line 3: index entry blog names no stanza"

config entries "${INDEX}[shop]\r\nMARBLEWICK_SERVER=h:h,:hhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhhh,1:t,h,99999999999999999999999999999999\r\n${ROOTS}"
run "$DIR/entries"
expect "malformed entries and long fields" 1 \
  "error: malformed entry: 0 commas" "error: malformed entry: empty port" \
  "error: malformed entry: host longer than 31 characters" \
  "error: malformed entry: port longer than 31 characters"

config errorpage "${INDEX}[shop]\r\nMARBLEWICK_SERVER=h,1\r\nERROR_HTML=$DIR/missing.html\r\n${ROOTS}"
run "$DIR/errorpage"
expect "ERROR_HTML that does not exist" 1 "ERROR_HTML $DIR/missing.html does not exist"
printf '<html>sorry</html>' >"$DIR/error.html"
config errorpage "${INDEX}[shop]\r\nMARBLEWICK_SERVER=h,1\r\nERROR_HTML=$DIR/error.html\r\n${ROOTS}"
run "$DIR/errorpage"
expect "ERROR_HTML that can be read" 0 "ERROR_HTML: $DIR/error.html (exists, readable)"

run "$DIR/good" news
expect "named client without stanza" 1 "error: no stanza [news]"

# ---- Probes -----------------------------------------------------------------
# start_demo: starts mwsp-demo-server on a free port of 127.0.0.1; its port
# in $DEMO_PORT.
start_demo() {
  local out="$DIR/demo.$RANDOM"
  : >"$out"
  "$DEMO_SERVER" --port 0 >"$out" 2>&1 </dev/null &
  PIDS+=($!)
  DEMO_PID=$!
  DEMO_PORT=""
  for _ in $(seq 100); do
    DEMO_PORT=$(sed -n 's/^listening on 127.0.0.1://p' "$out")
    [ -n "$DEMO_PORT" ] && return 0
    sleep 0.05
  done
  return 1
}

if start_demo; then
  LIVE=$DEMO_PORT
  # A port that was just let go by a server of our own: closed.
  start_demo && CLOSED=$DEMO_PORT
  kill -TERM "$DEMO_PID"; wait "$DEMO_PID" 2>/dev/null
  config probe "${INDEX}[shop]\r\nMARBLEWICK_SERVER=app1,127.0.0.1,$LIVE\r\n${ROOTS}"
  run "$DIR/probe" --probe
  expect "--probe of a live server" 0 "connected in " "0 errors"
  run "$DIR/probe" --probe=request
  expect "--probe=request of a live server" 0 \
    'answered "HTTP/1.0 200 OK" after ' "done in " "0 errors"
  run "$DIR/probe" --probe=request --json
  json_valid "--probe=request"
  if python3 -c 'import json,sys; p=json.load(open(sys.argv[1]))["clients"][0]["servers"][0]["probe"]; sys.exit(0 if p["answered"] and p["status_line"]=="HTTP/1.0 200 OK" and p["header_bytes"]>0 and p["body_bytes"]>0 else 1)' "$DIR/out"; then
    pass "--probe=request in JSON"
  else
    fail "--probe=request in JSON"
  fi

  config closed "${INDEX}[shop]\r\nMARBLEWICK_SERVER=127.0.0.1,$CLOSED:app1,127.0.0.1,$LIVE\r\n${ROOTS}"
  run "$DIR/closed" --probe
  expect "--probe of a closed port" 1 "not connected after" \
    "error: probe: Connection refused" "connected in "
  run "$DIR/closed" --probe --json
  json_valid "--probe of a closed port"
else
  fail "mwsp-demo-server did not start"
fi

# A server that answers one byte of body every 300 ms and never ends: the
# probe's time limit ends it, with an error.
cat >"$DIR/trickle.py" <<'PY'
import socket, struct, sys, time
def frame(kind, body=b""):
    return b"MWSP" + struct.pack(">II", 0xFFFDFFFD, kind) + body + b"END!"
def item(data):
    return struct.pack(">I", len(data)) + data
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1)
print("listening on 127.0.0.1:%d" % listener.getsockname()[1], flush=True)
listener.settimeout(20)
conn, _ = listener.accept()
conn.settimeout(10)
request = b""
while not request.endswith(b"END!"):
    part = conn.recv(65536)
    if not part:
        sys.exit(0)
    request += part
try:
    conn.sendall(frame(6, item(b"HTTP/1.0 200 OK\r\n\r\n")))
    for _ in range(60):
        time.sleep(0.3)
        conn.sendall(frame(4, item(b"x")))
except OSError:
    pass
PY
python3 "$DIR/trickle.py" >"$DIR/trickle.out" 2>&1 </dev/null &
PIDS+=($!)
TRICKLE_PORT=""
for _ in $(seq 100); do
  TRICKLE_PORT=$(sed -n 's/^listening on 127.0.0.1://p' "$DIR/trickle.out")
  [ -n "$TRICKLE_PORT" ] && break
  sleep 0.05
done
config trickle "${INDEX}[shop]\r\nMARBLEWICK_SERVER=127.0.0.1,$TRICKLE_PORT\r\n${ROOTS}"
started=$(date +%s%N)
run "$DIR/trickle" --probe=request --probe-timeout 1
took_ms=$(( ($(date +%s%N) - started) / 1000000 ))
expect "--probe-timeout ends a server that trickles" 1 \
  'answered "HTTP/1.0 200 OK"' \
  "error: probe: no whole answer within the probe's time limit of 1 s (--probe-timeout)"
if [ "$took_ms" -lt 5000 ]; then
  pass "--probe-timeout 1: over in ${took_ms} ms"
else
  fail "--probe-timeout 1: over in ${took_ms} ms"
fi

# ---- Read only --------------------------------------------------------------
# A file from which the gateway would save (a stanza to add, a server list
# to build), checked every way: bytes, inode and times stay, and nothing
# new appears beside it.
config readonly '[MarbleWick Client Definitions]\r\nshop=\r\nblog=\r\n\r\n[shop]\r\nMARBLEWICK_HOST=127.0.0.1\r\nMARBLEWICK_PORT=1:2\r\n'
file="$DIR/readonly/clients.ini"
before_sum=$(sha256sum <"$file")
before_stat=$(stat -c '%i %s %Y %Z %a' "$file")
before_list=$(ls -A "$DIR/readonly")
sleep 1.1  # a write would now change the times seen to the second
for args in "" "--json" "shop blog news" "--probe" "--probe=request shop"; do
  # shellcheck disable=SC2086
  run "$DIR/readonly" $args
done
if [ "$(sha256sum <"$file")" = "$before_sum" ] &&
   [ "$(stat -c '%i %s %Y %Z %a' "$file")" = "$before_stat" ] &&
   [ "$(ls -A "$DIR/readonly")" = "$before_list" ]; then
  pass "clients.ini byte-identical, not re-created, nothing beside it"
else
  fail "clients.ini byte-identical, not re-created, nothing beside it"
fi

echo "$PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
