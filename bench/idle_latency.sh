#!/usr/bin/env bash
# Measures the program at its password prompt under a private Xvfb: launch to
# first frame, idle CPU and wake-ups per thread (10 s of /proc), key-to-screen
# latency over 20 presses and a burst of 200 keys typed 1 ms apart.
#
#   bench/idle_latency.sh [PROGRAM] [DISPLAY_NUMBER] [PROBE]
#
# PROGRAM defaults to build/release/ovrinos, the display to :81, the probe to
# build/release/idle_probe (cmake -DOVR_BENCH=ON builds it). The machine's
# load average is printed before and after: figures taken under load are not
# the program's own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-$top/build/release/ovrinos}
number=${2:-81}
probe=${3:-$top/build/release/idle_probe}

Xvfb ":$number" -noreset -nolisten tcp -screen 0 1024x768x24 >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null || true' EXIT
for _ in $(seq 50); do
  DISPLAY=":$number" xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
DISPLAY=":$number" LIBGL_ALWAYS_SOFTWARE=1 "$probe" "$program" 5
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
