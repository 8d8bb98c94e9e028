#!/usr/bin/env bash
# Installs the Debian packages (Debian 12) that building and running the
# application need, and with "tests" also those the tests, the benchmarks and
# the fuzz targets need. Only missing packages are installed, which needs
# root; when nothing is missing the script does nothing and any user may run
# it. A user other than root is told what is missing and how to install it.
#   bash tools/install_deps.sh          the application
#   bash tools/install_deps.sh tests    the application and every test stage
set -euo pipefail

# Building and running the application.
packages=(
  cmake g++ make pkg-config
  freeglut3-dev libglew-dev libglu1-mesa-dev libgl1-mesa-dri
  libx11-dev libxi-dev libxtst-dev libfreetype-dev fonts-pc
)

# The test tool chain: GoogleTest and Google Benchmark, the reference x86
# emulator, clang with libFuzzer, a virtual X server (with xauth, which its
# xvfb-run needs) and the X tools the window tests drive it with (setxkbmap
# among them, for keyboard layouts), and the locales the number tests switch
# to.
if [ "${1:-}" = tests ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev libunicorn-dev
    clang libclang-rt-14-dev locales
    xvfb xauth xfonts-base xdotool xclip x11-apps x11-utils x11-xkb-utils
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# The message names this script by its full path, so that it reads the same
# when another script (run_app.sh, run_tests.sh) called it. Debian has no
# sudo unless it was set up: su comes first.
if ((${#missing[@]})) && [ "$(id -u)" -ne 0 ]; then
  command="bash $(printf '%q' "$(cd "$(dirname "$0")" && pwd)/install_deps.sh")"
  [ "${1:-}" = tests ] && command+=" tests"
  {
    echo "Missing Debian packages: ${missing[*]}"
    echo "Installing them needs root. Run this as root, with root's password:"
    echo "  su -c '$command'"
    echo "or, where sudo is set up:"
    echo "  sudo $command"
    echo "or ask the machine's administrator for: apt-get install ${missing[*]}"
  } >&2
  exit 1
fi

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
