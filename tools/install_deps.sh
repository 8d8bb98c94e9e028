#!/usr/bin/env bash
# Installs the Debian packages (Debian 12) that building and running the
# application need, and with "tests" also those the tests, the benchmarks and
# the fuzz targets need. Only missing packages are installed. Run as root.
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
# emulator, clang with libFuzzer, a virtual X server and the X tools the
# window tests drive it with, and the locales the number tests switch to.
if [ "${1:-}" = tests ]; then
  packages+=(
    libgtest-dev libgmock-dev libbenchmark-dev libunicorn-dev
    clang libclang-rt-14-dev locales
    xvfb xfonts-base xdotool xclip x11-apps x11-utils
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
