#!/usr/bin/env bash
# Builds the application (Release) and starts it. On Debian; installs the
# packages that are missing, which needs root (once they are in, any user
# may run it). The program needs an X display: without a screen, run it as
# "xvfb-run -a bash tools/run_app.sh". Arguments are passed to the program.
#
#   OVR_JOBS  parallel jobs of the build (default: the number of processors)
set -euo pipefail

jobs=${OVR_JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "OVR_JOBS must be a whole number above 0 (it is \"$jobs\")" >&2
  exit 2
fi

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

bash tools/install_deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DOVR_TESTS=OFF -DOVR_BENCH=OFF >/dev/null
cmake --build build/release -j"$jobs" --target ovrinos
exec build/release/ovrinos "$@"
