#!/usr/bin/env bash
# Builds and runs every test: the unit and integration tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the thread tests under
# ThreadSanitizer, the window tests under Xvfb, a short run of every fuzz
# target, and a Release build of the application and the benchmarks.
# Run as root on Debian (installs what is missing).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)

bash tools/install_deps.sh

# A virtual X server for the tests that open windows and dialogs.
display_num=97
if ! xdpyinfo -display ":$display_num" >/dev/null 2>&1; then
  Xvfb ":$display_num" -screen 0 1280x1024x24 -noreset -nolisten tcp >/tmp/ovr-xvfb.log 2>&1 &
  for _ in $(seq 50); do
    xdpyinfo -display ":$display_num" >/dev/null 2>&1 && break
    sleep 0.1
  done
fi
export DISPLAY=":$display_num"
export OVR_REQUIRE_DISPLAY=1
export LIBGL_ALWAYS_SOFTWARE=1

step() { printf '\n==== %s ====\n' "$*"; }

step "Debug build with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DOVR_SANITIZE=ON -DOVR_BENCH=OFF -DOVR_APP=ON -DOVR_TESTS=ON >/dev/null
cmake --build build/asan -j"$jobs"
step "Tests (ASan + UBSan)"
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$top/tools/lsan.supp" \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest -j"$jobs" --output-on-failure)

step "Thread tests with ThreadSanitizer"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DOVR_TSAN=ON -DOVR_BENCH=OFF -DOVR_APP=ON -DOVR_TESTS=ON >/dev/null
cmake --build build/tsan -j"$jobs"
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest -j"$jobs" -R Threads --output-on-failure)

step "Release build (application, benchmarks, exhaustive checks)"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DOVR_TESTS=ON -DOVR_APP=ON -DOVR_BENCH=ON >/dev/null
cmake --build build/release -j"$jobs"
# Checks that walk whole value spaces run at full speed here only.
(cd build/release && ctest -j"$jobs" -R 'EverySingle' --output-on-failure)

step "Fuzz targets (short runs)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVR_FUZZ=ON >/dev/null
cmake --build build/fuzz -j"$jobs"
fuzz_seconds=${OVR_FUZZ_SECONDS:-30}
fuzz_pids=()
for target in build/fuzz/*_fuzz; do
  [ -f "$target" ] && [ -x "$target" ] || continue
  name=$(basename "$target")
  corpus="build/fuzz/corpora/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  echo "-- $name (${fuzz_seconds}s)"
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
[ "$fuzz_failed" = 0 ] || exit 1

step "All tests passed"
