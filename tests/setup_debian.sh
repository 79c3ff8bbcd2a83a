#!/usr/bin/env bash
# Installs on Debian what the tests and the benchmark need beyond a compiler and CMake: the
# packages of the list below that are missing, with apt-get, as root (through sudo when run by
# another user). When none is missing it installs nothing and needs neither root nor a network.
# The first step of the README's test command and of .ci/run.
#
#   bash tests/setup_debian.sh
#
# Exit status 0 when every package is installed afterwards. Elsewhere than on Debian (no
# dpkg-query) it names the packages and leaves their installation to the user.
set -euo pipefail

packages=(
  g++ cmake make python3                    # the build and the reference scripts
  libgcc-12-dev                             # libbacktrace, for the stack traces
  libgtest-dev                              # the GoogleTest suites
  clang libclang-rt-14-dev                  # the consumer tests under clang, the fuzzer
  clang-format                              # the formatting check
  pkgconf                                   # the consumer test of kavren.pc
  libbenchmark-dev libglm-dev libeigen3-dev # the benchmark and its peers
)

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "setup_debian.sh: not a Debian system, nothing installed; the tests need the Debian" \
    "packages ${packages[*]} or their counterparts" >&2
  exit 0
fi

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
((${#missing[@]})) || exit 0

# The effective user from id -u, which is what bash's EUID holds, so that the test's stand-in id can
# play root and another user whoever runs it.
as_root=()
if (($(id -u) != 0)); then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "setup_debian.sh: run as root to install the missing packages: ${missing[*]}" >&2
    exit 1
  fi
  as_root=(sudo)
fi
echo "setup_debian.sh: installing ${missing[*]}"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends "${missing[@]}"
