#!/usr/bin/env bash
# mwcgi.exe under Wine as a web server runs a CGI program (the environment,
# the request body on standard input, the answer read from standard output)
# against the Linux demo server on 127.0.0.1, compared byte for byte with
# what the Linux gateway answers to the same request.
#
# Usage: mwcgi_wine_test.sh MWCGI_EXE LINUX_MWCGI DEMO_SERVER
# Runs in the Wine prefix that scripts/lib.sh's mw_wine_start set up.
set -uo pipefail
EXE="$1"
LINUX="$2"
DEMO="$3"
[ -n "${WINEPREFIX:-}" ] || { echo "no Wine prefix: run mw_wine_start first" >&2; exit 2; }

DIR="$(mktemp -d /tmp/mwcgi-wine.XXXXXX)"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source=tests/windows/lib.sh
source "$HERE/lib.sh"

# start_demo VAR NAME ARG...: a demo server on a free port, its port in
# VAR. Run in this shell, never in $(...): a pid noted in a subshell is lost
# to the cleanup, and the server would outlive the test.
start_demo() {
  local var="$1" name="$2"; shift 2
  "$DEMO" --port 0 "$@" >"$DIR/$name.out" 2>&1 </dev/null &
  PIDS+=($!)
  for _ in $(seq 100); do
    grep -q 'listening on' "$DIR/$name.out" && break
    sleep 0.05
  done
  printf -v "$var" '%s' \
    "$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$DIR/$name.out")"
}

mkdir -p "$DIR/conf" "$DIR/cgi-bin" "$DIR/empty"
cp "$EXE" "$DIR/cgi-bin/shop.exe"
cp "$EXE" "$DIR/cgi-bin/file.exe"
cp "$EXE" "$DIR/cgi-bin/down.exe"
head -c 70000 /dev/urandom >"$DIR/cgi-bin/asked.bin"

echo_port='' file_port=''
start_demo echo_port echo --echo-body
start_demo file_port file --file asked.bin
# Bound, then let go: nothing listens there.
down_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
{
  printf '[MarbleWick Client Definitions]\r\nshop.exe=\r\nfile.exe=\r\ndown.exe=\r\n\r\n'
  printf '[shop.exe]\r\nMARBLEWICK_SERVER=127.0.0.1,%s\r\n\r\n' "$echo_port"
  printf '[file.exe]\r\nMARBLEWICK_SERVER=127.0.0.1,%s\r\n\r\n' "$file_port"
  printf '[down.exe]\r\nMARBLEWICK_SERVER=127.0.0.1,%s\r\n\r\n' "$down_port"
} >"$DIR/conf/clients.ini"
wine_config_dir "$DIR/conf"
check "the registry value is set" wine reg query "$KEY" /v Path </dev/null >/dev/null 2>&1

# run_both NAME CLIENT INPUT VAR=VALUE...: the request through mwcgi.exe
# under Wine and through the Linux gateway, each with exactly the given
# variables, from the CGI folder; the answers in NAME.win and NAME.linux,
# the exit codes in NAME.win.rc and NAME.linux.rc.
run_both() {
  local name="$1" client="$2" input="$3"; shift 3
  (cd "$DIR/cgi-bin" &&
    timeout 60 env -i PATH=/usr/bin:/bin WINEPREFIX="$WINEPREFIX" \
      WINEDEBUG=-all WINEDLLOVERRIDES="$WINEDLLOVERRIDES" "$@" \
      wine "$client" <"$input" >"$DIR/$name.win"
    echo $? >"$DIR/$name.win.rc")
  # shellcheck disable=SC2016 # the $0 and $1 are bash -c's own
  (cd "$DIR/cgi-bin" &&
    timeout 60 env -i MARBLEWICK_CONFIG_DIR="$DIR/conf" \
      MARBLEWICK_HEALTH_FILE= "$@" \
      bash -c 'exec -a "$0" "$1"' "$DIR/cgi-bin/$client" "$LINUX" \
      <"$input" >"$DIR/$name.linux"
    echo $? >"$DIR/$name.linux.rc")
}

# The answers agree byte for byte, but for the invocation path that the
# demo server echoes (COMMANDLINE): Windows gives it in its own form.
same_answer() {
  local name="$1" client="$2"
  local unix="$DIR/cgi-bin/$client" win
  win="$(winpath "$unix")"
  python3 - "$DIR/$name.linux" "$DIR/$name.win" "$unix" "$win" <<'PY'
import sys
linux = open(sys.argv[1], "rb").read()
win = open(sys.argv[2], "rb").read()
unix_path, win_path = sys.argv[3].encode(), sys.argv[4].encode()
expected = linux.replace(b"COMMANDLINE=" + unix_path, b"COMMANDLINE=" + win_path)
if len(linux) < 40 or expected != win:
    sys.stderr.write("linux %d bytes, windows %d bytes\n" % (len(linux), len(win)))
    sys.exit(1)
PY
}

: >"$DIR/no-body"
run_both get shop.exe "$DIR/no-body" REQUEST_METHOD=GET \
  QUERY_STRING='a=1&b=%20x' SERVER_PROTOCOL=HTTP/1.1 SERVER_NAME=localhost \
  SERVER_PORT=80 SCRIPT_NAME=/cgi-bin/shop.exe HTTP_USER_AGENT=curl/8 \
  HTTP_COOKIE='theme=dark' REMOTE_ADDR=127.0.0.1
check "GET: the same answer as the Linux gateway" same_answer get shop.exe
check "GET: exit code 0" grep -qx 0 "$DIR/get.win.rc"

# Text beyond ASCII in the variables. IIS hands a CGI program its variables
# in a UTF-16 environment block, as Wine does from the UTF-8 of a UTF-8
# locale: a Latin letter, CJK, a character outside the BMP (a surrogate pair
# in UTF-16) and the euro sign (0x80 in code page 1252). The application
# server gets each value's UTF-8 bytes, as from the Linux gateway, whatever
# the ANSI code page; the C runtime's getenv would have passed them through
# that code page, which holds none of the CJK ones.
query=$'q=caf\xc3\xa9&jp=\xe6\x97\xa5\xe6\x9c\xac'
path_info=$'/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80'
agent=$'agent/1 \xc3\xbf \xe2\x82\xac'
run_both utf8 shop.exe "$DIR/no-body" LC_ALL=C.UTF-8 REQUEST_METHOD=GET \
  QUERY_STRING="$query" PATH_INFO="$path_info" HTTP_USER_AGENT="$agent" \
  SERVER_PROTOCOL=HTTP/1.1 SCRIPT_NAME=/cgi-bin/shop.exe
check "text beyond ASCII: the same answer as the Linux gateway" \
  same_answer utf8 shop.exe
for value in "$query" "$path_info" "$agent"; do
  check "text beyond ASCII: the application server got $(printf %q "$value")" \
    grep -qaF -e "$value" "$DIR/utf8.win"
done

# A body of every byte value, with CR LF, lone LF and Ctrl-Z among them:
# standard input and output must be binary.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 40 + b"a\r\nb\nc\x1ad")' >"$DIR/small-body"
run_both post shop.exe "$DIR/small-body" REQUEST_METHOD=POST \
  CONTENT_TYPE=application/octet-stream \
  CONTENT_LENGTH="$(stat -c %s "$DIR/small-body")" SERVER_PROTOCOL=HTTP/1.1
check "POST of binary bytes: the same answer" same_answer post shop.exe
check "POST of binary bytes: the body came back" \
  grep -qaF "$(printf 'a\r\nb\nc\x1ad')" "$DIR/post.win"

# Larger than the gateway keeps in memory: through the spool, a file
# deleted on close.
head -c 3000000 /dev/urandom >"$DIR/large-body"
run_both large shop.exe "$DIR/large-body" REQUEST_METHOD=POST \
  CONTENT_TYPE=application/octet-stream CONTENT_LENGTH=3000000 \
  SERVER_PROTOCOL=HTTP/1.1
check "3 MB POST: the same answer" same_answer large shop.exe

run_both file file.exe "$DIR/no-body" REQUEST_METHOD=GET SERVER_PROTOCOL=HTTP/1.1
check "file request: the same answer" same_answer file file.exe
check "file request: the file's bytes were sent" \
  python3 -c 'import sys; sys.exit(open(sys.argv[2],"rb").read() not in open(sys.argv[1],"rb").read())' \
  "$DIR/file.win" "$DIR/cgi-bin/asked.bin"

run_both down down.exe "$DIR/no-body" REQUEST_METHOD=GET SERVER_PROTOCOL=HTTP/1.1
check "server down: the same 602 page" same_answer down down.exe
check "server down: the page names 602" grep -q 'Error Code: 602' "$DIR/down.win"

# The whole exit code inside Windows, through a batch file (cmd expands
# %ERRORLEVEL% of one line before running it).
printf '@down.exe <NUL >NUL\r\n@echo %%ERRORLEVEL%%\r\n' >"$DIR/cgi-bin/status.cmd"
code=$(cd "$DIR/cgi-bin" && REQUEST_METHOD=GET timeout 60 wine cmd /c status.cmd </dev/null 2>/dev/null | tr -d '\r')
check "server down: exit code 602 inside Windows (got $code)" test "$code" = 602

# Without the registry value the configuration cannot be found: the 601
# page, and 601 as the exit code.
wine reg delete "$KEY" /v Path /f </dev/null >/dev/null 2>&1
printf '@shop.exe <NUL >out601.txt\r\n@echo %%ERRORLEVEL%%\r\n' >"$DIR/cgi-bin/status.cmd"
code=$(cd "$DIR/cgi-bin" && REQUEST_METHOD=GET timeout 60 wine cmd /c status.cmd </dev/null 2>/dev/null | tr -d '\r')
check "no registry value: exit code 601 (got $code)" test "$code" = 601
check "no registry value: the 601 page" \
  grep -q 'Error Code: 601<br /><p>Unable to initialize the client' "$DIR/cgi-bin/out601.txt"
wine_config_dir "$DIR/conf"

# Two gateways of client names that clients.ini does not know, at once:
# each adds its stanza, and both stanzas stay.
cp "$EXE" "$DIR/cgi-bin/new-a.exe"
cp "$EXE" "$DIR/cgi-bin/new-b.exe"
for client in new-a.exe new-b.exe; do
  (cd "$DIR/cgi-bin" && REQUEST_METHOD=GET timeout 60 wine "$client" \
     </dev/null >"$DIR/$client.out" 2>/dev/null) &
  PIDS+=($!)
done
wait "${PIDS[-1]}" "${PIDS[-2]}" 2>/dev/null
ini="$DIR/conf/clients.ini"
# shellcheck disable=SC2016 # the $1 is bash -c's own
check "concurrent stanzas: both are kept" \
  bash -c 'grep -q "^\[new-a.exe\]" "$1" && grep -q "^\[new-b.exe\]" "$1"' _ "$ini"
check "concurrent stanzas: every line ends in CR LF, once" \
  python3 -c 'import re,sys; b=open(sys.argv[1],"rb").read(); sys.exit(b"\r\r" in b or re.search(rb"[^\r]\n", b) is not None)' "$ini"

if [ $failures -ne 0 ]; then
  echo "$failures checks FAILED"
  exit 1
fi
echo "all checks passed"
