#!/usr/bin/env bash
# The package's maintainer scripts (postinst, postrm), rendered as
# scripts/package renders them but for a configuration directory in a
# scratch folder, run as root against directories prepared as a fresh
# machine, an earlier package and a hostile web application left them. The
# web server's user (www-data), who could write in the directory of earlier
# packages, plants links by the names the scripts use, pointing at a file
# of root's and at a path that does not exist: the scripts must neither
# write, create nor hand over either, and clients.ini must come out a
# regular file, root:www-data 0660, in a directory only root may write.
# Skips (exit 77) without root or without the user www-data.
set -uo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
DEB="$(cd "$HERE/../../packaging/deb" && pwd)"

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "the maintainer scripts change owners: run it as root"
if ! getent passwd www-data >/dev/null || ! getent group www-data >/dev/null; then
  skip "there is no user or group www-data"
fi
command -v setpriv >/dev/null || skip "setpriv is not installed"

T="$(mktemp -d /tmp/mwcgi-maintainer.XXXXXX)"
trap 'rm -rf "$T"' EXIT
# www-data must reach the configuration directory to plant its links.
chmod 755 "$T"
mkdir -m 755 "$T/etc" "$T/bin"
DIR="$T/etc/marblewick"
INI="$DIR/clients.ini"
EMPTY_INDEX=$'[MarbleWick Client Definitions]\r\n\r\n'

# The scripts with the directory filled in; nothing else may be left.
for script in postinst postrm; do
  sed "s|@MW_CONFIG_DIR@|$DIR|g" "$DEB/$script.in" >"$T/$script"
  if grep -q '@[A-Z_]*@' "$T/$script"; then
    echo "FAILED: $script.in has a field the test does not fill in"
    exit 1
  fi
done
# systemctl is not asked to reload the machine's units.
printf '#!/bin/sh\nexit 0\n' >"$T/bin/systemctl"
chmod 755 "$T/bin/systemctl"
# maintainer SCRIPT ARG...: runs the script as dpkg does, under sh; its
# messages in $T/messages.
maintainer() {
  local script="$1"; shift
  PATH="$T/bin:$PATH" sh "$T/$script" "$@" >"$T/messages" 2>&1
}

source "$(dirname "${BASH_SOURCE[0]}")/check.sh"
# is WANT PATH: stat's "owner:group mode type" of PATH (not followed) is WANT.
is() {
  local got
  got="$(stat -c '%U:%G %a %F' "$2" 2>&1)"
  [ "$got" = "$1" ] || { echo "  $2: $got, not $1"; return 1; }
}
as_www_data() { setpriv --reuid=www-data --regid=www-data --clear-groups "$@"; }
# state PATH...: what can be told of each path: type, owner, mode, content.
state() {
  local path
  for path in "$@"; do
    stat -c '%n %F %U:%G %a' "$path" 2>&1
    [ ! -f "$path" ] || sha256sum <"$path"
  done
}
empty_index() { [ -f "$1" ] && [ ! -L "$1" ] && [ "$(cat "$1"; echo .)" = "$EMPTY_INDEX." ]; }

# A file of root's that the web application would like to own (a script
# every login shell runs, say), and a path it would like root to create.
VICTIM="$T/etc/profile.sh"
ABSENT="$T/etc/made-by-root.sh"
fresh_victim() {
  rm -f "$VICTIM" "$ABSENT"
  echo 'echo the administrator was here' >"$VICTIM"
  chmod 644 "$VICTIM"
}

# ---- a first installation -------------------------------------------------
rm -rf "$DIR"
fresh_victim
check "first installation: postinst succeeds" maintainer postinst configure
check "first installation: the directory is root:www-data 2750" \
  is "root:www-data 2750 directory" "$DIR"
check "first installation: clients.ini is root:www-data 660" \
  is "root:www-data 660 regular file" "$INI"
check "first installation: clients.ini holds an empty index" empty_index "$INI"
check "first installation: nothing else in the directory" \
  test "$(ls -A "$DIR")" = clients.ini
check "first installation: nothing left beside the directory" \
  test "$(ls -A "$T/etc")" = "$(printf 'marblewick\nprofile.sh')"
before="$(state "$DIR" "$INI")"
check "reinstallation: postinst succeeds" maintainer postinst configure
check "reinstallation: the directory and clients.ini as they were" \
  test "$(state "$DIR" "$INI")" = "$before"

# ---- an upgrade from a package whose directory the group could write ------
# planted MODE NAME TARGET: the directory with MODE, root:www-data, without
# clients.ini, and www-data's link NAME in it to TARGET.
planted() {
  old_directory "$1"
  as_www_data ln -s "$3" "$DIR/$2"
}
# old_directory MODE: the directory with MODE, root:www-data, empty.
old_directory() {
  rm -rf "$DIR"
  fresh_victim
  mkdir "$DIR"
  chown root:www-data "$DIR"
  chmod "$1" "$DIR"
}
# The name under which earlier packages made clients.ini, linked to the
# file of root's and to the path that does not exist.
for target in "$VICTIM" "$ABSENT"; do
  what="upgrade, clients.ini.dpkg-new linked to $(basename "$target")"
  planted 2770 clients.ini.dpkg-new "$target"
  victim_before="$(state "$VICTIM")"
  check "$what: postinst succeeds" maintainer postinst configure
  check "$what: $(basename "$VICTIM") unchanged" \
    test "$(state "$VICTIM")" = "$victim_before"
  check "$what: $(basename "$ABSENT") not created" test ! -e "$ABSENT" -a ! -L "$ABSENT"
  check "$what: clients.ini is root:www-data 660" \
    is "root:www-data 660 regular file" "$INI"
  check "$what: clients.ini holds an empty index" empty_index "$INI"
  check "$what: the group may no longer write the directory" \
    is "root:www-data 2750 directory" "$DIR"
  check "$what: the link is gone" \
    test ! -e "$DIR/clients.ini.dpkg-new" -a ! -L "$DIR/clients.ini.dpkg-new"
done
# A clients.ini of the administrator's: kept as it is, in the tightened
# directory.
old_directory 2770
printf '[MarbleWick Client Definitions]\r\nshop.cgi=\r\n\r\n' >"$INI"
chown root:www-data "$INI"
chmod 640 "$INI"
before="$(state "$INI")"
check "upgrade with clients.ini: postinst succeeds" maintainer postinst configure
check "upgrade with clients.ini: the file kept, content, owner and mode" \
  test "$(state "$INI")" = "$before"
check "upgrade with clients.ini: the directory tightened" \
  is "root:www-data 2750 directory" "$DIR"

# A journal of www-data's, which the gateways could no longer remove once
# the directory is tightened, and which readers would take for clients.ini.
for journal in file link; do
  old_directory 2770
  if [ $journal = file ]; then
    # shellcheck disable=SC2016 # the $1 is sh -c's own
    as_www_data sh -c 'echo stale >"$1"' sh "$INI.journal"
  else
    as_www_data ln -s "$VICTIM" "$INI.journal"
  fi
  victim_before="$(state "$VICTIM")"
  check "upgrade, a journal ($journal) left: postinst succeeds" maintainer postinst configure
  check "upgrade, a journal ($journal) left: it is gone" \
    test ! -e "$INI.journal" -a ! -L "$INI.journal"
  check "upgrade, a journal ($journal) left: $(basename "$VICTIM") unchanged" \
    test "$(state "$VICTIM")" = "$victim_before"
  check "upgrade, a journal ($journal) left: clients.ini holds an empty index" \
    empty_index "$INI"
done

# ---- a directory of the administrator's that others may write -------------
# Not the earlier package's: its mode stays, and nothing is made in it.
planted 0770 clients.ini.dpkg-new "$VICTIM"
victim_before="$(state "$VICTIM")"
check "group-writable directory of one's own: postinst succeeds" \
  maintainer postinst configure
check "group-writable directory of one's own: its mode kept" \
  is "root:www-data 770 directory" "$DIR"
check "group-writable directory of one's own: $(basename "$VICTIM") unchanged" \
  test "$(state "$VICTIM")" = "$victim_before"
check "group-writable directory of one's own: no clients.ini made" \
  test ! -e "$INI" -a ! -L "$INI"
check "group-writable directory of one's own: postinst says why" \
  grep -q "not creating $INI" "$T/messages"

# ---- removal and purge -------------------------------------------------------
# Links planted where the purge removes names: the links go, their targets
# stay.
rm -rf "$DIR"
fresh_victim
maintainer postinst configure
victim_before="$(state "$VICTIM")"
check "remove: postrm succeeds" maintainer postrm remove
check "remove: clients.ini kept" empty_index "$INI"
chmod 2770 "$DIR"   # as an earlier package left it
as_www_data ln -s "$VICTIM" "$DIR/clients.ini.journal"
as_www_data ln -s "$VICTIM" "$DIR/clients.ini.dpkg-new"
check "purge: postrm succeeds" maintainer postrm purge
check "purge: the directory is gone" test ! -e "$DIR"
check "purge: $(basename "$VICTIM") unchanged" test "$(state "$VICTIM")" = "$victim_before"
mkdir -m 2750 "$DIR"
echo keep >"$DIR/notes"
check "purge with other files: postrm succeeds" maintainer postrm purge
check "purge with other files: they stay, with the directory" test -f "$DIR/notes"
check "purge with other files: postrm says so" grep -q "left in place" "$T/messages"

check_summary
