#!/usr/bin/env bash
# mwfcgi.exe under Wine, against the Linux demo server on 127.0.0.1:
# started as IIS starts a FastCGI program (iis_pipe_client plays IIS: the
# listening named pipe as standard input, a shutdown event), several
# requests in a row, each answered as the Linux gateway answers it; the 602
# page and code when no server listens; the end of the process at the
# shutdown event. Then one request over TCP (--listen) from libfcgi's
# cgi-fcgi.
#
# Usage: mwfcgi_wine_test.sh BIN_DIR LINUX_MWCGI DEMO_SERVER
# BIN_DIR holds mwfcgi.exe and iis_pipe_client.exe. Runs in the Wine prefix
# that scripts/lib.sh's mw_wine_start set up.
set -uo pipefail
BIN="$1"
LINUX="$2"
DEMO="$3"
[ -n "${WINEPREFIX:-}" ] || { echo "no Wine prefix: run mw_wine_start first" >&2; exit 2; }

DIR="$(mktemp -d /tmp/mwfcgi-wine.XXXXXX)"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/windows/lib.sh
source "$HERE/lib.sh"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

mkdir -p "$DIR/conf" "$DIR/cgi-bin"
"$DEMO" --port 0 --echo-body >"$DIR/demo.out" 2>&1 </dev/null &
PIDS+=($!)
for _ in $(seq 100); do
  grep -q 'listening on' "$DIR/demo.out" && break
  sleep 0.05
done
echo_port="$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$DIR/demo.out")"
down_port="$(free_port)"
{
  printf '[MarbleWick Client Definitions]\r\nshop.exe=\r\ndown.exe=\r\n\r\n'
  printf '[shop.exe]\r\nMARBLEWICK_SERVER=127.0.0.1,%s\r\n\r\n' "$echo_port"
  printf '[down.exe]\r\nMARBLEWICK_SERVER=127.0.0.1,%s\r\n\r\n' "$down_port"
} >"$DIR/conf/clients.ini"
wine_config_dir "$DIR/conf"
cp "$BIN/mwfcgi.exe" "$DIR/cgi-bin/mwfcgi.exe"
# Serves the client of its file name.
cp "$BIN/mwfcgi.exe" "$DIR/cgi-bin/down.exe"

# request NAME BODY VAR=VALUE...: NAME.params and NAME.body for the pipe
# client, and the Linux gateway's answer to the same request in
# NAME.linux. SCRIPT_FILENAME names the gateway that the demo server echoes
# as COMMANDLINE.
request() {
  local name="$1" body="$2" client="$3"; shift 3
  local script="$DIR/cgi-bin/$client"
  printf '%s\n' "SCRIPT_FILENAME=$script" "$@" >"$DIR/$name.params"
  cp "$body" "$DIR/$name.body"
  # shellcheck disable=SC2016 # the $0 and $1 are bash -c's own
  (cd "$DIR/cgi-bin" &&
    timeout 60 env -i MARBLEWICK_CONFIG_DIR="$DIR/conf" \
      MARBLEWICK_HEALTH_FILE= "SCRIPT_FILENAME=$script" "$@" \
      bash -c 'exec -a "$0" "$1"' "$script" "$LINUX" \
      <"$body" >"$DIR/$name.linux")
}

# has_line FILE TEXT: a line of FILE is TEXT (Windows ends lines in CR LF).
has_line() { tr -d '\r' <"$1" | grep -qxF -e "$2"; }
same_bytes() { cmp -s "$1" "$2" && [ "$(stat -c %s "$1")" -gt 40 ]; }

: >"$DIR/no-body"
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 40 + b"a\r\nb\nc\x1ad")' >"$DIR/bytes-body"
request get "$DIR/no-body" shop.exe REQUEST_METHOD=GET \
  QUERY_STRING='a=1&b=%20x' SERVER_PROTOCOL=HTTP/1.1 \
  SCRIPT_NAME=/cgi-bin/shop.exe HTTP_COOKIE='theme=dark'
request post "$DIR/bytes-body" shop.exe REQUEST_METHOD=POST \
  CONTENT_TYPE=application/octet-stream \
  CONTENT_LENGTH="$(stat -c %s "$DIR/bytes-body")" SERVER_PROTOCOL=HTTP/1.1
# Parameters are bytes: UTF-8 passes through unchanged.
request utf8 "$DIR/no-body" shop.exe REQUEST_METHOD=GET \
  QUERY_STRING=$'q=caf\xc3\xa9&jp=\xe6\x97\xa5\xe6\x9c\xac' \
  PATH_INFO=$'/\xf0\x9f\x98\x80' SERVER_PROTOCOL=HTTP/1.1
request down "$DIR/no-body" down.exe REQUEST_METHOD=GET SERVER_PROTOCOL=HTTP/1.1

echo "== mwfcgi.exe on a named pipe, started as IIS starts it"
(cd "$DIR/cgi-bin" && timeout 120 wine "$BIN/iis_pipe_client.exe" \
   "$(winpath "$DIR/cgi-bin/mwfcgi.exe") --client shop.exe" \
   "$(winpath "$DIR/get")" "$(winpath "$DIR/post")" "$(winpath "$DIR/utf8")" \
   </dev/null >"$DIR/pipe.result" 2>"$DIR/pipe.err")
echo $? >"$DIR/pipe.rc"
cat "$DIR/pipe.err"
check "pipe: every request got its end record" grep -qx 0 "$DIR/pipe.rc"
for name in get post utf8; do
  check "pipe: $name answered as by the Linux gateway" \
    same_bytes "$DIR/$name.linux" "$DIR/$name.out"
  check "pipe: $name ended with status 0" has_line "$DIR/$name.status" '0 0'
done
check "pipe: the process ended at the shutdown event with 0" \
  has_line "$DIR/pipe.result" 'exit 0'

(cd "$DIR/cgi-bin" && timeout 120 wine "$BIN/iis_pipe_client.exe" \
   "$(winpath "$DIR/cgi-bin/down.exe")" "$(winpath "$DIR/down")" \
   </dev/null >"$DIR/down.result" 2>/dev/null)
check "pipe, no server: the 602 page as from the Linux gateway" \
  same_bytes "$DIR/down.linux" "$DIR/down.out"
check "pipe, no server: the page names 602" grep -q 'Error Code: 602' "$DIR/down.out"
check "pipe, no server: the end record's status is 602" \
  has_line "$DIR/down.status" '602 0'
check "pipe, no server: the process ended at the event" \
  has_line "$DIR/down.result" 'exit 0'

echo "== mwfcgi.exe --listen 127.0.0.1:PORT, asked by cgi-fcgi"
port="$(free_port)"
(cd "$DIR/cgi-bin" && exec timeout 120 wine mwfcgi.exe \
   --listen "127.0.0.1:$port" --client shop.exe --max-requests 1 \
   </dev/null >"$DIR/tcp.log" 2>&1) &
tcp_pid=$!
PIDS+=("$tcp_pid")
for _ in $(seq 200); do
  python3 -c 'import socket,sys; socket.create_connection(("127.0.0.1",int(sys.argv[1])),1).close()' "$port" 2>/dev/null && break
  sleep 0.1
done
# The probe above was a connection too: libfcgi reads no request from it
# and goes on to the next.
(cd "$DIR/cgi-bin" &&
  timeout 60 env -i "SCRIPT_FILENAME=$DIR/cgi-bin/shop.exe" REQUEST_METHOD=GET \
    QUERY_STRING='a=1&b=%20x' SERVER_PROTOCOL=HTTP/1.1 \
    SCRIPT_NAME=/cgi-bin/shop.exe HTTP_COOKIE='theme=dark' \
    cgi-fcgi -bind -connect "127.0.0.1:$port" </dev/null >"$DIR/tcp.out")
check "tcp: answered as by the Linux gateway" same_bytes "$DIR/get.linux" "$DIR/tcp.out"
wait "$tcp_pid"
check "tcp: the process ended after --max-requests 1" test $? -eq 0
cat "$DIR/tcp.log"

[ $failures -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all mwfcgi.exe checks passed"
