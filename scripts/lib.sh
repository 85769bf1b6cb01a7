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
