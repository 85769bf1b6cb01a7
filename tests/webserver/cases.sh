# shellcheck shell=bash
# The requests that every web server must relay the same way. Sourced by
# the per-server test scripts after ws_init; expects GATEWAY and
# DEMO_SERVER, and defines ws_setup_clients, ws_common_cases, ws_nph_cases
# and ws_streaming_case. A test of another build of the front end (the
# Windows one under Wine) sets WS_FCGI_START and redefines ws_gateway_path.

PATTERN='abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ.'

# The first $1 bytes of the demo server's synthetic body.
synthetic_body() {
  local n="$1" line="${PATTERN}"$'\n' out=""
  while [ ${#out} -lt "$n" ]; do out+="$line"; done
  printf '%s' "${out:0:$n}"
}

# Starts the demo servers and writes clients.ini with one client per
# behaviour; every client is also installed as an nph- copy.
ws_setup_clients() {
  ws_start_demo_server "$DEMO_SERVER" --fork --body-bytes 1000 --chunks 3
  local pattern_port=$WS_DEMO_PORT
  ws_start_demo_server "$DEMO_SERVER" --fork --echo-body
  local echo_port=$WS_DEMO_PORT
  ws_start_demo_server "$DEMO_SERVER" --fork --status "302 Found" \
    --header "Location: http://127.0.0.1/moved"
  local redirect_port=$WS_DEMO_PORT
  # Two 6-byte chunks a second apart, as an application that streams.
  ws_start_demo_server "$DEMO_SERVER" --fork --body-bytes 12 --chunks 2 \
    --pause-ms 1000
  local stream_port=$WS_DEMO_PORT
  # Servers that ask the gateway for a local file: one inside the client's
  # FILEREQUESTROOTS, larger than a piece of a file reply, and one that
  # ".." takes outside them (readable, so only the roots refuse it).
  mkdir -p "$WS_DIR/files"
  head -c 600000 /dev/urandom >"$WS_DIR/files/page.bin"
  echo "not for the application server" >"$WS_DIR/outside.txt"
  chmod 755 "$WS_DIR/files"
  chmod 644 "$WS_DIR/files/page.bin" "$WS_DIR/outside.txt"
  ws_start_demo_server "$DEMO_SERVER" --fork \
    --file "$(ws_gateway_path "$WS_DIR/files/page.bin")"
  local file_port=$WS_DEMO_PORT
  ws_start_demo_server "$DEMO_SERVER" --fork \
    --file "$(ws_gateway_path "$WS_DIR/files/../outside.txt")"
  local outside_port=$WS_DEMO_PORT
  WS_CLIENT_LINES[file.cgi]="FILEREQUESTROOTS=$(ws_gateway_path "$WS_DIR/files/")"$'\r\n'
  WS_CLIENT_LINES["file-outside.cgi"]="${WS_CLIENT_LINES[file.cgi]}"
  DEAD_PORT=$(ws_free_port)
  ws_clients_ini "pattern.cgi=127.0.0.1,$pattern_port" \
    "stream.cgi=127.0.0.1,$stream_port" \
    "echo.cgi=127.0.0.1,$echo_port" \
    "redirect.cgi=127.0.0.1,$redirect_port" \
    "file.cgi=127.0.0.1,$file_port" \
    "file-outside.cgi=127.0.0.1,$outside_port" \
    "nph-redirect.cgi=127.0.0.1,$redirect_port" \
    "down.cgi=127.0.0.1,$DEAD_PORT" \
    "nph-down.cgi=127.0.0.1,$DEAD_PORT" "${WS_EXTRA_CLIENTS[@]}"
  local name
  for name in pattern.cgi stream.cgi echo.cgi redirect.cgi nph-redirect.cgi down.cgi \
              nph-down.cgi new.cgi file.cgi file-outside.cgi; do
    ws_install_client "$name"
  done
}

# Clients that a test script adds to clients.ini ("name=servers").
WS_EXTRA_CLIENTS=()
# The clients served, in the order installed.
WS_CLIENTS=()

# Makes client $1 reachable at /cgi-bin/$1: a copy of the CGI program
# under its name or, with WS_MODE=fcgi, a FastCGI instance serving it,
# started by the function WS_FCGI_START names (the Linux mwfcgi's
# ws_start_mwfcgi unless told) with MWFCGI_ARGS as its options. An "nph-"
# name means nothing behind FastCGI, whose servers always parse the
# header: no instance for it.
WS_MODE=cgi
WS_FCGI_START=ws_start_mwfcgi
MWFCGI_ARGS=(--workers 2)
ws_install_client() {
  local name="$1"
  if [ "$WS_MODE" = fcgi ]; then
    [[ "$name" == nph-* ]] && return 0
    "$WS_FCGI_START" "$name" "${MWFCGI_ARGS[@]}"
  else
    ws_install_gateway "$GATEWAY" "$name"
  fi
  WS_CLIENTS+=("$name")
}

# A path on this machine as the gateway under test names it in its
# configuration and in file requests: the same path, unless a test of
# another platform's build redefines this.
ws_gateway_path() { printf '%s' "$1"; }

# The built-in error page for 602 naming the client and its server entry.
page_602() {
  printf '%s' "<html><head><title>Client Error</title></head><body><h3>Client/Plug-in Error</h3>Error Code: 602<br /><p>Unable to connect to the application server.  Check the application server process is running.</p><p>Tried connecting to MarbleWick Server for client $1 on $2</p></body></html>"
}

# The built-in error page for 604 naming the server's address $1 and port $2.
page_604() {
  printf '%s' "<html><head><title>Client Error</title></head><body><h3>Client/Plug-in Error</h3>Error Code: 604<br /><p>Unable to send a request to the application server.  Check the application server process is running.</p><p>The request was sent to the MarbleWick Server on IP $1 Port $2</p></body></html>"
}

# The built-in error page for 605 (its detail is empty).
page_605() {
  printf '%s' "<html><head><title>Client Error</title></head><body><h3>Client/Plug-in Error</h3>Error Code: 605<br /><p>The client encountered problems in communicating with the application server. Please check events.log for further information.</p><p></p></body></html>"
}

ws_common_cases() {
  local base="$1" out="$WS_DIR/out"

  # A GET relayed byte for byte: three chunks of the synthetic body.
  curl -sS -D "$out.h" -o "$out.b" "$base/cgi-bin/pattern.cgi?item=42&x=y"
  ws_check "GET: status 200" grep -q '^HTTP/1.1 200' "$out.h"
  ws_check "GET: the server's Content-Type header" \
    grep -qi '^Content-Type: text/plain' "$out.h"
  ws_check "GET: the body byte for byte" cmp -s "$out.b" <(synthetic_body 1000)

  # A 5 MB POST: the server receives every byte and echoes it back.
  head -c 5000000 /dev/urandom >"$WS_DIR/post.bin"
  curl -sS -o "$out.b" --data-binary @"$WS_DIR/post.bin" \
    -H 'Content-Type: application/octet-stream' "$base/cgi-bin/echo.cgi?big=1"
  ws_check "POST: the server saw 5000000 body bytes" \
    grep -aq '^body-size: 5000000$' "$out.b"
  ws_check "POST: the query string reached the server" \
    grep -aq '^QUERY_STRING=big=1$' "$out.b"
  ws_check "POST: the body came back byte for byte" \
    cmp -s <(tail -c 5000001 "$out.b" | head -c 5000000) "$WS_DIR/post.bin"

  # A chunked upload (what HTTP/2 and streaming clients send) reaches the
  # server whole, with its length, and so does an empty one.
  curl -sS -o "$out.b" -H 'Transfer-Encoding: chunked' \
    --data-binary 'a=1&b=2' "$base/cgi-bin/echo.cgi"
  ws_check "chunked POST: the body arrived" grep -aqx 'body: a=1&b=2' "$out.b"
  ws_check "chunked POST: CONTENT_LENGTH is its length" \
    grep -aqx 'CONTENT_LENGTH=7' "$out.b"
  curl -sS -o "$out.b" -H 'Transfer-Encoding: chunked' --data-binary '' \
    "$base/cgi-bin/echo.cgi"
  ws_check "empty chunked POST: no body, CONTENT_LENGTH 0" \
    grep -aqx 'CONTENT_LENGTH=0' "$out.b"

  # A redirect header block reaches the browser as a redirect.
  curl -sS -D "$out.h" -o /dev/null "$base/cgi-bin/redirect.cgi"
  ws_check "redirect: status 302" grep -q '^HTTP/1.1 302' "$out.h"
  ws_check "redirect: Location header" \
    grep -q '^Location: http://127.0.0.1/moved' "$out.h"

  # The server asks for a file inside FILEREQUESTROOTS: it arrives byte
  # for byte (the echo ends with it). One that ".." takes outside is
  # refused: the server hears "not available" and still answers.
  curl -sS -o "$out.b" "$base/cgi-bin/file.cgi"
  ws_check "file request: the file inside the roots was sent" \
    grep -aqxF "file: $(ws_gateway_path "$WS_DIR/files/page.bin") status=1 size=600000" "$out.b"
  ws_check "file request: the file arrived byte for byte" \
    cmp -s <(tail -c 600001 "$out.b" | head -c 600000) "$WS_DIR/files/page.bin"
  curl -sS -D "$out.h" -o "$out.b" "$base/cgi-bin/file-outside.cgi"
  ws_check "file request: the answer goes on after a refusal" \
    grep -q '^HTTP/1.1 200' "$out.h"
  ws_check "file request: a file outside the roots is refused" \
    grep -aqxF "file: $(ws_gateway_path "$WS_DIR/files/../outside.txt") status=0 size=0" "$out.b"
  # shellcheck disable=SC2016 # the $1 is bash -c's own
  ws_check "file request: nothing of the refused file was sent" \
    bash -c '! grep -aq "not for the application server" "$1"' _ "$out.b"

  # No application server: the 602 page naming the server entry tried.
  curl -sS -o "$out.b" "$base/cgi-bin/down.cgi"
  ws_check "server down: the 602 page" \
    cmp -s "$out.b" <(page_602 down.cgi "127.0.0.1,$DEAD_PORT")

  # The first request of a new client adds its stanza to clients.ini.
  curl -sS -o /dev/null "$base/cgi-bin/new.cgi" || true
  ws_check "new client: stanza saved with the default server" \
    grep -q $'^\\[new.cgi\\]\r$' "$WS_DIR/conf/clients.ini"
  ws_check "new client: default server 127.0.0.1,18155" \
    grep -q $'^MARBLEWICK_SERVER=127.0.0.1,18155\r$' "$WS_DIR/conf/clients.ini"
  ws_check "new client: file requests refused (FILEREQUESTROOTS empty)" \
    grep -q $'^FILEREQUESTROOTS=\r$' "$WS_DIR/conf/clients.ini"
  ws_check "new client: listed in the index" \
    grep -q $'^new.cgi=\r$' "$WS_DIR/conf/clients.ini"
}

# A chunked upload of the file $2 to echo.cgi: the echo must hold the whole
# line $4, which shows how the server passed the body on (check $5), and
# the body must come back byte for byte. $3 begins the checks' names.
ws_chunked_file_case() {
  local base="$1" file="$2" label="$3" line="$4" what="$5" out="$WS_DIR/out"
  local size
  size="$(stat -c %s "$file")"
  curl -sS -o "$out.b" -H 'Transfer-Encoding: chunked' \
    -H 'Content-Type: application/octet-stream' \
    --data-binary @"$file" "$base/cgi-bin/echo.cgi"
  ws_check "$label: $what" grep -aqxF "$line" "$out.b"
  ws_check "$label: the body came back byte for byte" \
    cmp -s <(tail -c $((size + 1)) "$out.b" | head -c "$size") "$file"
}

# nph- programs, under servers that run them: $2 is the status line that
# the browser gets for the server's "HTTP/1.0 302 Found" (Apache passes the
# program's own line; lighttpd takes its code and writes its own line).
ws_nph_cases() {
  local base="$1" redirect_line="$2" out="$WS_DIR/out"
  curl -sS -D "$out.h" -o /dev/null "$base/cgi-bin/nph-redirect.cgi"
  ws_check "nph-: the server's status" grep -q "^$redirect_line"$'\r\\?$' "$out.h"
  ws_check "nph-: the server's Location header" \
    grep -q '^Location: http://127.0.0.1/moved' "$out.h"
  curl -sS -D "$out.h" -o "$out.b" "$base/cgi-bin/nph-down.cgi"
  ws_check "nph-: server down gives the 500 status line" \
    grep -q $'^HTTP/1.1 500 Internal Server Error\r\\?$' "$out.h"
  ws_check "nph-: server down gives the 602 page" \
    cmp -s "$out.b" <(page_602 nph-down.cgi "127.0.0.1,$DEAD_PORT")
}

# A streamed answer reaches the browser as it is sent: curl reads without
# buffering (-N), and the first chunk must arrive at least 0.8 s before the
# second, which the server sends 1 s after it. $2 names the client (default
# stream.cgi, whose server streams so).
ws_streaming_case() {
  local base="$1" name="${2:-stream.cgi}" first="" second="" t1="" t2=""
  {
    IFS= read -r -N 6 first && t1=$EPOCHREALTIME
    IFS= read -r -N 6 second && t2=$EPOCHREALTIME
    cat >/dev/null
  } < <(curl -sSN --max-time 30 "$base/cgi-bin/$name")
  ws_check "streaming ($name): the body byte for byte" \
    test "$first$second" = "$(synthetic_body 12)"
  ws_check "streaming ($name): the first chunk came at least 0.8 s before the second" \
    awk -v a="${t1:-0}" -v b="${t2:-0}" 'BEGIN { exit !(a > 0 && b - a >= 0.8) }'
}
