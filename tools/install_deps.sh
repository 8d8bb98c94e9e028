#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need,
# only those that are missing. Run as root.
set -euo pipefail

packages=(
  cmake g++ make pkg-config locales
  libgtest-dev libgmock-dev libbenchmark-dev
  freeglut3-dev libglew-dev libglu1-mesa-dev libgl1-mesa-dri
  libx11-dev libxi-dev libxtst-dev libfreetype-dev fonts-pc
  xvfb xfonts-base xdotool xclip x11-apps x11-utils clang libclang-rt-14-dev
  libunicorn-dev
)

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
