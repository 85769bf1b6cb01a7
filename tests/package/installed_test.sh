#!/usr/bin/env bash
# The installed package as an administrator meets it, run as root by
# package_test.sh: apt-get installs it; the gateway, linked into a CGI
# directory under client names, serves requests through Apache on a
# loopback port as www-data, against mwsp-demo-server, with the package's
# configuration directory; mwcgi-check reads what the gateway reads; then
# apt-get removes the package (the client definitions stay) and purges it
# (they go). However it ends, nothing of the package is left installed.
# Usage: installed_test.sh DEB DEMO_SERVER VERSION CONFIG_DIR
DEB="$1"
DEMO_SERVER="$2"
VERSION="$3"
CONFIG_DIR="$4"
source "$(dirname "$0")/../webserver/lib.sh"

[ "$(id -u)" -eq 0 ] || { echo "installed_test.sh: run it as root" >&2; exit 2; }
[[ "$CONFIG_DIR" == /?* ]] ||
  { echo "installed_test.sh: not an absolute directory: $CONFIG_DIR" >&2; exit 2; }

# Another installation is left alone: the test would overwrite and purge it.
package_status() { dpkg-query -W -f='${db:Status-Status}' mwcgi 2>/dev/null || true; }
status="$(package_status)"
[ -z "$status" ] || [ "$status" = not-installed ] ||
  ws_skip "a package mwcgi is on this machine already ($status)"
[ ! -e "$CONFIG_DIR" ] ||
  ws_skip "$CONFIG_DIR exists already: the package would take it over and its purge delete it"

GATEWAY=/usr/libexec/mwcgi/mwcgi
CHECK=/usr/bin/mwcgi-check
MWFCGI=/usr/sbin/mwfcgi
INI="$CONFIG_DIR/clients.ini"

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q -o DPkg::Lock::Timeout=600 "$@" \
    >"$WS_DIR/logs/apt-get.out" 2>&1 ||
    { tail -n 20 "$WS_DIR/logs/apt-get.out"; return 1; }
}

# From the first change on, every way out purges the package and removes the
# configuration directory, which did not exist before.
touched=0
purge_left_over() {
  [ $touched -eq 1 ] || return 0
  local status
  status="$(package_status)"
  if [ -n "$status" ] && [ "$status" != not-installed ]; then
    echo "== purging the package left $status"
    DEBIAN_FRONTEND=noninteractive apt-get -y -qq -o DPkg::Lock::Timeout=600 \
      purge mwcgi >/dev/null 2>&1 || dpkg --purge mwcgi || true
  fi
  rm -rf "$CONFIG_DIR"
}

ws_init apache
trap 'ws_cleanup || true; purge_left_over' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# as USER COMMAND...: runs the command as USER, with that user's groups.
as() {
  local user="$1"; shift
  setpriv --reuid="$user" --regid="$(id -gn "$user")" --init-groups "$@"
}
# fails COMMAND...: the command fails; quiet COMMAND...: it succeeds. Both
# without its output.
fails() { ! "$@" >/dev/null 2>&1; }
quiet() { "$@" >/dev/null 2>&1; }
# expect_output NAME WANT COMMAND...: the command prints exactly WANT.
expect_output() {
  local name="$1" want="$2" got; shift 2
  got="$("$@" 2>&1)" || true
  if [ "$got" = "$want" ]; then ws_pass "$name"; else ws_fail "$name: got \"$got\""; fi
}

# ---- installation -------------------------------------------------------
# apt's download user reads the package from a directory open to all.
cp "$DEB" "$WS_DIR/"
chmod 644 "$WS_DIR/$(basename "$DEB")"
touched=1
if ! apt_get install "$WS_DIR/$(basename "$DEB")"; then
  ws_fail "apt-get installs the package"
  ws_summary
  exit 1
fi
ws_pass "apt-get installs the package"

for path in "$GATEWAY" "$MWFCGI" "$CHECK"; do
  ws_check "installed program $path" test -x "$path"
done
ws_check "mwcgi-check and mwfcgi are on the PATH" test \
  "$(env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c 'command -v mwcgi-check; command -v mwfcgi')" \
  = "$CHECK"$'\n'"$MWFCGI"
for page in "8 mwcgi" "8 mwcgi-check" "8 mwfcgi" "5 clients.ini"; do
  # shellcheck disable=SC2086
  ws_check "manual page $page" quiet man -w $page
done
expect_output "mwcgi-check --version names the package's version" \
  "mwcgi-check $VERSION" "$CHECK" --version
expect_output "mwfcgi --version names the package's version" \
  "mwfcgi $VERSION" "$MWFCGI" --version
for page in /usr/share/man/man8/mwcgi.8.gz /usr/share/man/man8/mwcgi-check.8.gz \
            /usr/share/man/man8/mwfcgi.8.gz /usr/share/man/man5/clients.ini.5.gz; do
  ws_check "$page names the package's version" \
    zgrep -qF "\"mwcgi $VERSION\"" "$page"
done

# The systemd templates: their program is the installed one, and no
# instance is enabled.
unit=/usr/lib/systemd/system/mwfcgi@.service
exec_start="$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")"
ws_check "the service unit starts the installed mwfcgi" test "$exec_start" = "$MWFCGI"
ws_check "the socket unit is installed" test -f /usr/lib/systemd/system/mwfcgi@.socket
ws_check "no mwfcgi unit is enabled" \
  test -z "$(find /etc/systemd/system -name 'mwfcgi@*' 2>/dev/null)"

# The configuration directory: the web server's user may read it, but
# create nothing in it; nobody else may read. An empty index, which the
# gateway writes in place to add clients.
expect_output "$CONFIG_DIR: root:www-data, mode 2750" "root:www-data 2750" \
  stat -c '%U:%G %a' "$CONFIG_DIR"
ws_check "www-data cannot create files in $CONFIG_DIR" \
  fails as www-data touch "$CONFIG_DIR/planted"
expect_output "$INI: root:www-data, mode 660" "root:www-data 660" stat -c '%U:%G %a' "$INI"
ws_check "$INI: an empty index" \
  cmp -s "$INI" <(printf '[MarbleWick Client Definitions]\r\n\r\n')
ws_check "another user cannot read $INI" fails as nobody cat "$INI"

# ---- requests through the installed gateway ------------------------------
ws_start_demo_server "$DEMO_SERVER" --fork --chunks 2
# The administrator adds a client (writing over the file keeps its owner
# and mode).
printf '[MarbleWick Client Definitions]\r\nshop.cgi=\r\n\r\n[shop.cgi]\r\nMARBLEWICK_SERVER=127.0.0.1,%s\r\n\r\n' \
  "$WS_DEMO_PORT" >"$INI"
# One installed program under two client names.
ln -s "$GATEWAY" "$WS_DIR/cgi-bin/shop.cgi"
ln -s "$GATEWAY" "$WS_DIR/cgi-bin/blog.cgi"
port=$(ws_free_port)
ws_start_apache "$port" ""   # the gateway looks in its built-in directory
base="http://127.0.0.1:$port"
out="$WS_DIR/out"

curl -sS --max-time 30 -D "$out.h" -o "$out.b" \
  "$base/cgi-bin/shop.cgi?item=42&colour=blue" || true
ws_check "request: status 200" grep -q '^HTTP/1.1 200' "$out.h"
ws_check "request: the query string reached the server" \
  grep -aqx 'QUERY_STRING=item=42&colour=blue' "$out.b"
ws_check "request: the link's name is the client's name" \
  grep -aqx 'HTTP_COOKIE=MarbleWickClient=shop.cgi' "$out.b"
ws_check "request: the program was started as the link" \
  grep -aqx "COMMANDLINE=$WS_DIR/cgi-bin/shop.cgi" "$out.b"

# A client without a stanza: the gateway, as www-data, saves one under the
# link's name in the package's directory (whatever its default server
# answers), writing clients.ini in place, without its journal.
curl -sS --max-time 30 -o /dev/null "$base/cgi-bin/blog.cgi" || true
ws_check "new client: its stanza saved under the link's name" \
  grep -q $'^\\[blog.cgi\\]\r$' "$INI"
ws_check "new client: listed in the index" grep -q $'^blog.cgi=\r$' "$INI"
ws_check "new client: the stanza of shop.cgi kept" \
  grep -q $'^MARBLEWICK_SERVER=127.0.0.1,'"$WS_DEMO_PORT"$'\r$' "$INI"
expect_output "new client: the file keeps its owner and mode" "root:www-data 660" \
  stat -c '%U:%G %a' "$INI"
ws_check "new client: no journal left" test ! -e "$INI.journal"

# ---- mwcgi-check ---------------------------------------------------------
rc=0
as www-data env -i "$CHECK" --probe=request shop.cgi >"$out.c" 2>&1 || rc=$?
ws_check "mwcgi-check as www-data: all is well (exit 0)" test $rc -eq 0
ws_check "mwcgi-check as www-data: read the package's clients.ini" \
  grep -qF "clients.ini: $INI" "$out.c"
ws_check "mwcgi-check as www-data: the server answered" \
  grep -qE 'answered "HTTP/1\.[01] 200 OK"' "$out.c"
rc=0
as nobody env -i "$CHECK" shop.cgi >"$out.c" 2>&1 || rc=$?
ws_check "mwcgi-check as another user: exit 1" test $rc -eq 1
ws_check "mwcgi-check as another user: the file cannot be read" \
  grep -qF "could not open file $INI" "$out.c"
ws_check "the example clients.ini passes mwcgi-check" \
  quiet "$CHECK" --config-dir /usr/share/doc/mwcgi/examples

# ---- removal and purge ---------------------------------------------------
files="$(dpkg-deb --fsys-tarfile "$DEB" | tar -t | sed -n 's|^\./\(.*[^/]\)$|/\1|p')"
ws_check "apt-get removes the package" apt_get remove mwcgi
ws_check "removed: the programs are gone" test ! -e "$GATEWAY" -a ! -e "$CHECK" -a ! -e "$MWFCGI"
ws_check "removed: the client definitions stay" grep -q $'^\\[blog.cgi\\]\r$' "$INI"
expect_output "removed: dpkg keeps its configuration" config-files package_status
ws_check "apt-get purges the package" apt_get purge mwcgi
ws_check "purged: $CONFIG_DIR is gone" test ! -e "$CONFIG_DIR"
expect_output "purged: dpkg no longer knows it" "" sh -c \
  "dpkg-query -W -f='\${db:Status-Status}' mwcgi 2>/dev/null | grep -v '^not-installed$'"
left=""
while IFS= read -r path; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || left+=" $path"
done <<<"$files"
ws_check "purged: none of its files left${left:+:$left}" test -z "$left"
ws_check "purged: its directories gone" \
  test ! -e /usr/libexec/mwcgi -a ! -e /usr/share/doc/mwcgi

ws_summary
