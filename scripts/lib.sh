# Shared by the scripts: the project root, package installation, builds.
# Sourced, not run.

MW_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Installs the Debian packages that are missing; runs apt-get update once.
mw_install() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "== installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  # Web server packages start their system service on installation; our
  # tests start their own instances on loopback ports, so keep the system
  # ones from starting (policy-rc.d answering 101 forbids it).
  local policy=/usr/sbin/policy-rc.d made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
    $sudo chmod +x "$policy"
    made_policy=1
  fi
  local rc=0
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || rc=$?
  [ $made_policy -eq 1 ] && $sudo rm -f "$policy"
  return $rc
}

# Packages every build and test needs.
MW_BUILD_PACKAGES=(cmake g++ ninja-build pkg-config libgtest-dev libgmock-dev
                   libboost-regex-dev nlohmann-json3-dev)

# Configures and builds one tree: mw_build DIR [cmake args...] -- [targets...]
mw_build() {
  local dir="$1"; shift
  local cmake_args=() targets=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do cmake_args+=("$1"); shift; done
  [ "${1:-}" = "--" ] && shift
  targets=("$@")
  cmake -S "$MW_ROOT" -B "$dir" -G Ninja "${cmake_args[@]}" >/dev/null
  if [ ${#targets[@]} -eq 0 ]; then
    cmake --build "$dir" -j"$(nproc)"
  else
    cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
  fi
}

# Packages of the Windows build (scripts/build-windows) and of running its
# programs under Wine.
MW_WINDOWS_PACKAGES=(cmake ninja-build g++-mingw-w64-x86-64-posix googletest)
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
      local sudo=""
      [ "$(id -u)" -ne 0 ] && sudo="sudo"
      $sudo apt-get update -qq >&2
      (cd "$dir/deb" && apt-get download -qq libboost1.81-dev) >&2
    fi
    dpkg-deb -x "$dir"/deb/libboost1.81-dev_*.deb "$dir/unpacked"
    mv "$dir/unpacked/usr/include" "$dir/include"
    rm -rf "$dir/unpacked" "$dir/deb"
  fi
  echo "$dir/include"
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
