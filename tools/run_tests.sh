#!/usr/bin/env bash
# Builds and runs every test: the unit and integration tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the thread tests under
# ThreadSanitizer, the window tests under a virtual X server of its own, a
# Release build of the application and the benchmarks with the checks that
# walk whole value spaces, and a short run of every fuzz target in parallel.
# Run as root on Debian (installs what is missing). This is what .ci/run calls.
#
# The X server is started here on a display it picks itself (Xvfb -displayfd)
# and ended when the script ends, whether it passes, fails or is interrupted;
# a server that is already running is never used.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
started=$SECONDS

step() { printf '\n==== %s (%ds) ====\n' "$*" "$((SECONDS - started))"; }

# Runs a build quietly into its log; shows the end of the log when it fails.
build() {
  local name=$1
  shift
  local log="build/$name.build.log"
  mkdir -p build
  if ! "$@" >"$log" 2>&1; then
    echo "build $name failed; the end of $log:"
    tail -60 "$log"
    return 1
  fi
  grep -E 'warning:' "$log" | sort -u | head -20 || true
}

# ---- cleanup: the X server and any fuzz run still going ------------------------------
work_dir=$(mktemp -d /tmp/ovr-tests.XXXXXX)
xvfb_pid=""
fuzz_pids=()
cleanup() {
  local status=$?
  for entry in "${fuzz_pids[@]}"; do
    kill "${entry%%:*}" 2>/dev/null || true
  done
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work_dir"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

bash tools/install_deps.sh tests

# ---- a virtual X server of our own for the tests that open windows and dialogs --------
step "Starting a virtual X server"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -noreset -nolisten tcp \
  3>"$work_dir/display" >"$work_dir/xvfb.log" 2>&1 &
xvfb_pid=$!
display_num=""
for _ in $(seq 100); do
  if grep -qE '^[0-9]+$' "$work_dir/display" 2>/dev/null; then
    display_num=$(head -n1 "$work_dir/display")
    break
  fi
  if ! kill -0 "$xvfb_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [ -z "$display_num" ]; then
  echo "Xvfb did not start:"
  cat "$work_dir/xvfb.log"
  exit 1
fi
echo "Xvfb (pid $xvfb_pid) on display :$display_num"
export DISPLAY=":$display_num"
export OVR_REQUIRE_DISPLAY=1
export LIBGL_ALWAYS_SOFTWARE=1

# ---- sanitizers --------------------------------------------------------------------------
step "Debug build with AddressSanitizer and UndefinedBehaviorSanitizer"
build asan cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DOVR_SANITIZE=ON -DOVR_BENCH=OFF -DOVR_APP=ON -DOVR_TESTS=ON
build asan cmake --build build/asan -j"$jobs"
step "Tests (ASan + UBSan)"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$top/tools/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest -j"$jobs" --output-on-failure)

step "Thread tests with ThreadSanitizer"
build tsan cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DOVR_TSAN=ON -DOVR_BENCH=OFF -DOVR_APP=ON -DOVR_TESTS=ON
build tsan cmake --build build/tsan -j"$jobs"
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest -j"$jobs" -R Threads --output-on-failure)

# ---- release -----------------------------------------------------------------------------
step "Release build (application, benchmarks, exhaustive checks)"
build release cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DOVR_TESTS=ON -DOVR_APP=ON -DOVR_BENCH=ON
build release cmake --build build/release -j"$jobs"
# Checks that walk whole value spaces run at full speed here only.
(cd build/release && ctest -j"$jobs" -R 'EverySingle' --output-on-failure)

# ---- fuzzing -----------------------------------------------------------------------------
step "Fuzz targets (short runs, in parallel)"
build fuzz env CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVR_FUZZ=ON
build fuzz cmake --build build/fuzz -j"$jobs"
fuzz_seconds=${OVR_FUZZ_SECONDS:-30}
for target in build/fuzz/*_fuzz; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="build/fuzz/corpora/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "-- $name (${fuzz_seconds}s, log build/fuzz/$name.log)"
  "$target" -max_total_time="$fuzz_seconds" -artifact_prefix="build/fuzz/$name-" "$corpus" "${seeds[@]}" \
    >"build/fuzz/$name.log" 2>&1 &
  fuzz_pids+=("$!:$name")
done
fuzz_failed=0
for entry in "${fuzz_pids[@]}"; do
  if ! wait "${entry%%:*}"; then
    echo "fuzz target ${entry#*:} found a fault:"
    tail -50 "build/fuzz/${entry#*:}.log"
    fuzz_failed=1
  fi
done
fuzz_pids=()
[ "$fuzz_failed" = 0 ] || exit 1

step "All tests passed"
