# shellcheck shell=bash
# Shared by the scripts: the project root, package installation, builds.
# Sourced, not run.

MW_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# mw_as_root COMMAND...: runs COMMAND as root: itself when this is root,
# through sudo otherwise.
mw_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  else
    sudo "$@"
  fi
}

# Installs the Debian packages that are missing; runs apt-get update once.
# Needs root, or sudo for a user who may run apt-get through it.
mw_install() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
    echo "mw_install: these Debian packages are missing: ${missing[*]}" >&2
    echo "mw_install: installing them needs root, and sudo is not installed;" \
         "run this as root, or install them as root first" >&2
    return 1
  fi
  # A subshell, so that its traps remove the policy file on every way out:
  # a failing apt-get, an interrupt, a termination.
  (
    export DEBIAN_FRONTEND=noninteractive
    # Web server packages start their system service on installation; the
    # tests and the demo start their own instances on loopback ports, so
    # keep the system ones from starting (policy-rc.d answering 101
    # forbids it). A policy file that was there before is left alone.
    # (MW_POLICY_RC_D names another file for the tests of this function.)
    policy="${MW_POLICY_RC_D:-/usr/sbin/policy-rc.d}"
    made_policy=0
    trap '[ $made_policy -eq 0 ] || mw_as_root rm -f "$policy"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    if ! mw_as_root true; then
      echo "mw_install: cannot run commands through sudo as $(id -un);" \
           "run this as root, or give this user sudo rights" >&2
      exit 1
    fi
    # Another apt-get (or an unattended upgrade) may hold the lock a while.
    wait_lock=(-o DPkg::Lock::Timeout=600)
    mw_as_root apt-get update -qq "${wait_lock[@]}" || exit 1
    if [ ! -e "$policy" ]; then
      made_policy=1
      printf '#!/bin/sh\nexit 101\n' | mw_as_root tee "$policy" >/dev/null &&
        mw_as_root chmod +x "$policy" || exit 1
    fi
    mw_as_root apt-get install -y -qq --no-install-recommends \
      "${wait_lock[@]}" "${missing[@]}" >/dev/null
  )
}

# Packages every build and test needs. libfcgi-dev carries mwfcgi's
# FastCGI library; mw_build checks its version (mw_check_fcgi).
# Boost.Regex is not among them: every build takes the header-only regex of
# Boost 1.81 (mw_boost_headers), the same engine as the Windows build.
# shellcheck disable=SC2034 # for the scripts that source this file
MW_BUILD_PACKAGES=(cmake g++ ninja-build pkg-config libgtest-dev libgmock-dev
                   nlohmann-json3-dev libfcgi-dev)

# Debian's libfcgi before 2.4.2-2+deb12u1 lacks the fix for the overflow of
# a record's length (early 2025): mwfcgi reads records from the web server
# with it. Fails with a message when an older one is installed.
MW_FCGI_MIN_VERSION=2.4.2-2+deb12u1
mw_check_fcgi() {
  command -v dpkg-query >/dev/null || return 0
  local version
  version="$(dpkg-query -W -f='${Version}' libfcgi-dev 2>/dev/null || true)"
  [ -n "$version" ] || return 0
  if ! dpkg --compare-versions "$version" ge "$MW_FCGI_MIN_VERSION"; then
    echo "libfcgi-dev $version is older than $MW_FCGI_MIN_VERSION:" \
      "upgrade it (apt-get install libfcgi-dev)" >&2
    return 1
  fi
}

# Configures and builds one tree: mw_build DIR [cmake args...] -- [targets...]
# MW_WERROR=ON in the environment makes compiler warnings errors (the
# CMake option of that name); unset, the tree keeps what it had.
mw_build() {
  local dir="$1"; shift
  local cmake_args=(${MW_WERROR:+"-DMW_WERROR=$MW_WERROR"}) targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  targets=("$@")
  mw_check_fcgi
  # One regex engine for every build: Boost 1.81's header-only regex, in a
  # folder shared by the Linux builds, unless the caller names one.
  case " ${cmake_args[*]} " in
    *" -DMW_BOOST_INCLUDE_DIR="*) ;;
    *) cmake_args+=("-DMW_BOOST_INCLUDE_DIR=$(mw_boost_headers "$MW_ROOT/build-deps")") ;;
  esac
  cmake -S "$MW_ROOT" -B "$dir" -G Ninja "${cmake_args[@]}" >/dev/null
  if [ ${#targets[@]} -eq 0 ]; then
    cmake --build "$dir" -j"$(nproc)"
  else
    cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
  fi
}

# Packages of the Windows build (scripts/build-windows) and of running its
# programs under Wine.
# dpkg-dev unpacks Debian's libfcgi sources (mw_fcgi_win32).
# shellcheck disable=SC2034 # for scripts/build-windows
MW_WINDOWS_PACKAGES=(cmake ninja-build g++-mingw-w64-x86-64-posix googletest
                     dpkg-dev)
# shellcheck disable=SC2034 # for scripts/build-windows
MW_WINE_PACKAGES=(wine wine64)

# The headers of Boost 1.81 (Debian's libboost1.81-dev, whose regex needs no
# library), unpacked under DIR without installing the package: it conflicts
# with the system's Boost. Prints the folder that holds boost/ and nothing
# else.
mw_boost_headers() {
  local dir="$1/boost-1.81"
  if [ ! -f "$dir/include/boost/regex.hpp" ]; then
    rm -rf "$dir"
    mkdir -p "$dir/deb"
    echo "== fetching the Boost 1.81 headers into $dir" >&2
    if ! (cd "$dir/deb" && apt-get download -qq libboost1.81-dev) >&2 2>/dev/null; then
      mw_as_root apt-get update -qq >&2
      (cd "$dir/deb" && apt-get download -qq libboost1.81-dev) >&2
    fi
    dpkg-deb -x "$dir"/deb/libboost1.81-dev_*.deb "$dir/unpacked"
    mv "$dir/unpacked/usr/include" "$dir/include"
    rm -rf "$dir/unpacked" "$dir/deb"
  fi
  echo "$dir/include"
}

# The deb-src lines of the Debian archive this machine installs from: one
# for each suite and component whose packages come from Debian (the
# release's origin), whatever the form of the system's sources. Runs
# apt-get update once when the system knows no package list yet.
mw_debian_deb_src() {
  local lines
  lines="$(_mw_debian_deb_src_lines)"
  if [ -z "$lines" ]; then
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq >&2
    lines="$(_mw_debian_deb_src_lines)"
  fi
  [ -n "$lines" ] || { echo "mw_debian_deb_src: no Debian archive in the apt sources" >&2; return 1; }
  printf '%s\n' "$lines"
}
_mw_debian_deb_src_lines() {
  # apt-cache policy: " 500 URI SUITE/COMPONENT ARCH Packages", then its
  # release line, "release v=12,o=Debian,...".
  # Signed with Debian's archive keys, from Debian's keyring where it is.
  local signed=""
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ ! -f "$keyring" ] || signed="[signed-by=$keyring] "
  apt-cache policy | awk -v signed="$signed" '
    / [0-9]+ [a-z]+:\/\/.* Packages$/ { uri = $2; split($3, sc, "/"); next }
    /^ +release .*o=Debian,/ && uri != "" {
      print "deb-src " signed uri " " sc[1] " " sc[2]
    }
    { uri = "" }' | sort -u
}

# libfcgi for the Windows build: Debian's own source package of the version
# the Linux build uses (with Debian's patches, the record length fix among
# them), fetched with a private apt state beside it (the system's sources
# and lists are not touched), and compiled with the mingw-w64 cross compiler
# of cmake/mingw-w64-x86_64.cmake into DIR/libfcgi-VERSION/lib/libfcgi.a
# with its headers in .../include. Prints that folder and nothing else.
MW_FCGI_WIN32_VERSION=2.4.2-2+deb12u1
mw_fcgi_win32() {
  local dir="$1/libfcgi-$MW_FCGI_WIN32_VERSION"
  if [ ! -f "$dir/lib/libfcgi.a" ]; then
    echo "== building libfcgi $MW_FCGI_WIN32_VERSION for Windows in $dir" >&2
    rm -rf "$dir"
    mkdir -p "$dir/apt/state/lists/partial" "$dir/apt/cache/archives/partial" \
             "$dir/source" "$dir/obj" "$dir/include" "$dir/lib"
    mw_debian_deb_src >"$dir/apt/sources.list" || return 1
    local apt=(-qq -o Dir::Etc::sourcelist="$dir/apt/sources.list"
               -o Dir::Etc::sourceparts=/dev/null -o Dir::State="$dir/apt/state"
               -o Dir::Cache="$dir/apt/cache" -o Debug::NoLocking=1)
    apt-get "${apt[@]}" update >&2 || return 1
    (cd "$dir/source" &&
       apt-get "${apt[@]}" source "libfcgi=$MW_FCGI_WIN32_VERSION") >&2 ||
      { echo "mw_fcgi_win32: apt-get source libfcgi=$MW_FCGI_WIN32_VERSION failed" >&2; return 1; }
    local src
    src="$(echo "$dir"/source/libfcgi-*/)"
    [ -f "$src/libfcgi/os_win32.c" ] || { echo "mw_fcgi_win32: no sources in $dir/source" >&2; return 1; }
    # The Windows configuration the sources carry, as their own Windows
    # makefile (Makefile.nt) installs it: configure is not run.
    cp "$src/include/fcgi_config_x86.h" "$src/include/fcgi_config.h"
    # Two faults of the sources on 64-bit Windows, where long is 32 bits
    # and pointers 64:
    # - GetQueuedCompletionStatus stores the completion key, a ULONG_PTR
    #   (8 bytes), through its third argument; the sources pass the address
    #   of an unsigned long (4 bytes), so every completion overwrote 4 bytes
    #   of the stack beside it (the stdin thread and OS_DoIo).
    # - WSAAccept hands its callback data, a DWORD_PTR, to the condition
    #   function; the sources pass the list of allowed web server addresses
    #   (FCGI_WEB_SERVER_ADDRS) as a DWORD, which cut the pointer to its low
    #   32 bits.
    # Handles stored in int are left alone: Windows keeps kernel handles
    # and sockets within 32 bits (so that 32-bit processes can share them).
    sed -i -e 's/^    unsigned long fd;$/    ULONG_PTR fd;/' \
           -e 's/^                                     DWORD     data)$/                                     DWORD_PTR data)/' \
           -e 's/(DWORD) webServerAddrs)/(DWORD_PTR) webServerAddrs)/' \
           "$src/libfcgi/os_win32.c"
    if [ "$(grep -c -e '^    ULONG_PTR fd;$' -e 'DWORD_PTR data)$' \
                   -e '(DWORD_PTR) webServerAddrs)' "$src/libfcgi/os_win32.c")" != 4 ]; then
      echo "mw_fcgi_win32: the 64-bit patches of os_win32.c no longer apply" >&2
      return 1
    fi
    # The casts between int and HANDLE that remain warn, by design (above).
    local file
    for file in fcgiapp os_win32; do
      x86_64-w64-mingw32-gcc-posix -O2 -g -DWIN32 -DNDEBUG \
        -Wno-int-to-pointer-cast -Wno-pointer-to-int-cast -I"$src/include" \
        -c "$src/libfcgi/$file.c" -o "$dir/obj/$file.o" >&2 || return 1
    done
    x86_64-w64-mingw32-ar rcs "$dir/lib/libfcgi.a" "$dir"/obj/*.o
    cp "$src"/include/{fastcgi.h,fcgiapp.h,fcgi_config.h,fcgimisc.h,fcgios.h} "$dir/include/"
  fi
  echo "$dir"
}

# mw_build_windows DIR BUILD_TYPE [TARGET...]: configures and builds the
# Windows tree DIR with the mingw-w64 cross compiler
# (cmake/mingw-w64-x86_64.cmake) and libfcgi built for Windows
# (mw_fcgi_win32); every target unless some are named.
mw_build_windows() {
  local dir="$1" type="$2" fcgi_dir
  shift 2
  fcgi_dir="$(mw_fcgi_win32 "$MW_ROOT/build-deps")" || return 1
  mw_build "$dir" -DCMAKE_TOOLCHAIN_FILE="$MW_ROOT/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE="$type" -DMW_FCGI_WIN32_DIR="$fcgi_dir" -- "$@"
}

# Runs Windows programs under Wine from here on, headless and quiet, in a
# fresh prefix at DIR (an absolute path). The wineserver is started apart
# from the caller's output: helpers that Wine starts would otherwise hold
# a test harness's pipes open, and the harness would wait for them.
mw_wine_start() {
  export WINEPREFIX="$1"
  export WINEDEBUG=-all
  # No offers to install Mono or Gecko.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY WAYLAND_DISPLAY
  # A server left running on an old prefix would outlive its removal.
  [ ! -d "$WINEPREFIX" ] || wineserver -k </dev/null >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  setsid wineserver -p </dev/null >/dev/null 2>&1
  wineboot -i </dev/null >/dev/null 2>&1
}

# Stops the wineserver of mw_wine_start's prefix, with every Wine process
# of that prefix, and removes the prefix.
mw_wine_stop() {
  [ -n "${WINEPREFIX:-}" ] || return 0
  wineserver -k </dev/null >/dev/null 2>&1 || true
  wineserver -w </dev/null >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}

# ---- The machine as the tests found it (scripts/test) ----------------------
# The suite's builds have a built-in configuration directory of their own
# (mw_test_config_dir), so that a gateway run without MARBLEWICK_CONFIG_DIR
# neither reads nor writes an installed package's clients.ini. mw_guard_start
# notes that directory's state and marks every process started from then
# on; mw_guard_check fails when the directory changed or a process of the
# run lives on.
MW_SYSTEM_CONFIG_DIR=/etc/marblewick

# mw_test_config_dir TREE: the CMake argument for a test build TREE (a
# folder under the root): a directory inside the tree that nothing creates,
# so that the gateway finds no clients.ini there, as on a machine without
# the package, and saves nothing.
mw_test_config_dir() { echo "-DMW_CONFIG_DIR=$MW_ROOT/$1/no-config-dir"; }

# mw_dir_state DIR: every entry under DIR (DIR itself first) with its type,
# mode, owner, size, time of modification and link target, then each
# file's SHA-256; "absent" when there is no DIR.
mw_dir_state() {
  if [ ! -e "$1" ] && [ ! -L "$1" ]; then echo absent; return 0; fi
  find "$1" -printf '%P %y %m %u:%g %s %T@ %l\n' 2>&1 | LC_ALL=C sort
  find "$1" -type f -exec sha256sum {} + 2>&1 | LC_ALL=C sort
}

# mw_guard_start: notes the state of MW_SYSTEM_CONFIG_DIR and marks the
# processes started from here on (MW_TEST_RUN in their environment).
mw_guard_start() {
  MW_GUARD_CONFIG_STATE="$(mw_dir_state "$MW_SYSTEM_CONFIG_DIR")"
  MW_TEST_RUN="$$.$(date +%s%N)"
  export MW_TEST_RUN
}

# mw_leftover_processes: "PID COMMAND LINE" of each process that carries
# this run's mark, or whose program lies in one of the build trees (the
# gateway's CGI runs get a cleared environment). Processes of other users
# are seen only by root; the search's own processes lack the mark.
mw_leftover_processes() {
  local mark="${MW_TEST_RUN:-}"
  (
    export -n MW_TEST_RUN
    {
      [ -z "$mark" ] ||
        grep -lszxF "MW_TEST_RUN=$mark" /proc/[0-9]*/environ
      find /proc/[0-9]* -maxdepth 1 -name exe -lname "$MW_ROOT/build*/*" \
        -print 2>/dev/null
    } | sed -n 's|^/proc/\([0-9]*\)/.*|\1|p' | sort -un | while read -r pid; do
      [ "$pid" != "$$" ] || continue
      # Gone meanwhile, or a zombie (no command line): not running.
      args="$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")" || continue
      [ -z "$args" ] || echo "$pid ${args% }"
    done
  )
}

# mw_guard_check: fails, saying why, when MW_SYSTEM_CONFIG_DIR is not as
# mw_guard_start found it, or when a process of the run is still there
# after a grace of a few seconds for those on their way out.
mw_guard_check() {
  local ok=0 now left
  now="$(mw_dir_state "$MW_SYSTEM_CONFIG_DIR")"
  if [ "$now" != "$MW_GUARD_CONFIG_STATE" ]; then
    echo "== the tests changed $MW_SYSTEM_CONFIG_DIR:"
    diff <(echo "$MW_GUARD_CONFIG_STATE") <(echo "$now") || true
    ok=1
  fi
  local until=$((SECONDS + 5))
  while left="$(mw_leftover_processes)" && [ -n "$left" ] &&
        [ $SECONDS -lt $until ]; do
    sleep 0.5
  done
  if [ -n "$left" ]; then
    echo "== processes that the tests started are still running:"
    # shellcheck disable=SC2001 # a prefix on every line
    echo "$left" | sed 's/^/   /'
    ok=1
  fi
  return $ok
}
