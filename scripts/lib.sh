# Shared by the scripts: the project root, package installation, builds.
# Sourced, not run.

MW_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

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
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "mw_install: these Debian packages are missing: ${missing[*]}" >&2
      echo "mw_install: installing them needs root, and sudo is not installed;" \
           "run this as root, or install them as root first" >&2
      return 1
    fi
    sudo=(sudo)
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
    trap '[ $made_policy -eq 0 ] || "${sudo[@]}" rm -f "$policy"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    if ! "${sudo[@]}" true; then
      echo "mw_install: cannot run commands through sudo as $(id -un);" \
           "run this as root, or give this user sudo rights" >&2
      exit 1
    fi
    # Another apt-get (or an unattended upgrade) may hold the lock a while.
    wait_lock=(-o DPkg::Lock::Timeout=600)
    "${sudo[@]}" apt-get update -qq "${wait_lock[@]}" || exit 1
    if [ ! -e "$policy" ]; then
      made_policy=1
      printf '#!/bin/sh\nexit 101\n' | "${sudo[@]}" tee "$policy" >/dev/null &&
        "${sudo[@]}" chmod +x "$policy" || exit 1
    fi
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
      "${wait_lock[@]}" "${missing[@]}" >/dev/null
  )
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
