#!/usr/bin/env bash
# Measures the program at its password prompt under a private Xvfb: launch to
# first frame, idle CPU and wake-ups per thread (10 s of /proc), key-to-screen
# latency over 20 presses and a burst of 200 keys typed 1 ms apart.
#
#   bench/idle_latency.sh [PROGRAM] [PROBE]
#   bench/idle_latency.sh --start-end [--warm] PROGRAM [PROGRAM_B] [launches]
#
# The second form times starts and ends instead (idle_probe --start-end):
# launch to first frame, the processor time it took, and Alt+F4 to the
# window's going and to the process's end, each start with an empty shader
# cache (with --warm, a filled one); with two programs, started in turn.
#
# PROGRAM defaults to build/release/ovrinos, the probe to
# build/release/idle_probe. Either of those two that is missing is built
# first, with the benchmarks switched on in build/release (the probe needs the
# test packages: tools/install_deps.sh tests, which stops and says how to
# install them where they are missing and this is no root). The X server
# picks a free display itself and is ended with the script. The machine's
# load average is printed before and after: figures taken under load are not
# the program's own.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
probe_args=()
if [ "${1:-}" = --start-end ]; then
  probe=$top/build/release/idle_probe
  probe_args=("$@")
else
  program=${1:-$top/build/release/ovrinos}
  probe=${2:-$top/build/release/idle_probe}
  probe_args=("$program" 5)
fi

# tools/run_app.sh builds the program alone (no benchmarks): build what the
# default paths name and lack.
default_probe=$top/build/release/idle_probe
default_program=$top/build/release/ovrinos
missing=()
[ "$(realpath -m -- "$probe")" = "$default_probe" ] && [ ! -x "$probe" ] && missing+=(idle_probe)
for arg in "${probe_args[@]}"; do
  [ "$(realpath -m -- "$arg")" = "$default_program" ] && [ ! -x "$arg" ] && missing+=(ovrinos) && break
done
if ((${#missing[@]} > 0)); then
  echo "building ${missing[*]} in build/release"
  bash "$top/tools/install_deps.sh" tests
  cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DOVR_BENCH=ON >/dev/null
  cmake --build "$top/build/release" -j"${OVR_JOBS:-$(nproc)}" --target "${missing[@]}"
fi

work_dir=$(mktemp -d)
xvfb=""
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$work_dir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The server writes its display number once it takes clients.
Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1024x768x24 3>"$work_dir/display" >/dev/null 2>&1 &
xvfb=$!
number=""
for _ in $(seq 300); do
  if grep -qE '^[0-9]+$' "$work_dir/display" 2>/dev/null; then
    number=$(head -n1 "$work_dir/display")
    break
  fi
  kill -0 "$xvfb" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$number" ]; then
  echo "Xvfb did not start" >&2
  exit 1
fi
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
DISPLAY=":$number" LIBGL_ALWAYS_SOFTWARE=1 "$probe" "${probe_args[@]}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
