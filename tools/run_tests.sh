#!/usr/bin/env bash
# Builds and runs every test: the unit and integration tests under
# AddressSanitizer + UndefinedBehaviorSanitizer, the thread tests under
# ThreadSanitizer, the window tests under a virtual X server of its own, a
# Release build of the application and the benchmarks with the checks that
# walk whole value spaces, and a short run of every fuzz target.
# On Debian; installs the packages that are missing, which needs root (once
# they are in, any user may run it). This is what .ci/run calls.
#
#   OVR_JOBS          parallel jobs of the builds and test runs (default: the
#                     number of processors)
#   OVR_FUZZ_SECONDS  the fuzz stage's seconds per target (default 30): the
#                     stage fuzzes for (number of targets) x OVR_FUZZ_SECONDS
#                     seconds in all, OVR_JOBS targets at a time, shared out by
#                     the weights of fuzz_weights below
#
# The X server is started here on a display it picks itself (Xvfb -displayfd)
# and ended when the script ends, whether it passes, fails or is interrupted;
# a server that is already running is never used. Every file the tests write
# goes in a temporary folder of this run (TMPDIR points into it), removed at
# the end.
#
# Each stage runs in a session of its own, so that an interrupt (INT or TERM)
# ends the running stage at once with everything it started (test programs,
# their X servers and helpers, fuzzers), then the X server, and the script
# exits with 130 or 143. When a stage fails, the script stops and its last
# lines say which stages passed, which failed and which did not run.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
script="$top/tools/run_tests.sh"
cd "$top"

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

# ---- the stages ------------------------------------------------------------------------------

stage_names=(packages asan_build asan_tests tsan_build tsan_tests release_build release_tests fuzz_build fuzz_runs)
declare -A stage_titles=(
  [packages]="Packages"
  [asan_build]="Debug build with AddressSanitizer and UndefinedBehaviorSanitizer"
  [asan_tests]="Tests (ASan + UBSan)"
  [tsan_build]="Debug build with ThreadSanitizer"
  [tsan_tests]="Thread tests with ThreadSanitizer"
  [release_build]="Release build (application, benchmarks)"
  [release_tests]="Checks that walk whole value spaces, and the shared loads (Release)"
  [fuzz_build]="Fuzz target build"
  [fuzz_runs]="Fuzz targets (short runs, OVR_JOBS at a time)"
)

stage_packages() { bash tools/install_deps.sh tests; }

stage_asan_build() {
  build asan cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DOVR_SANITIZE=ON -DOVR_BENCH=OFF -DOVR_APP=ON -DOVR_TESTS=ON
  build asan cmake --build build/asan -j"$jobs"
}

stage_asan_tests() {
  cd build/asan
  ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$top/tools/lsan.supp" \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest -j"$jobs" --output-on-failure
}

stage_tsan_build() {
  build tsan cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DOVR_TSAN=ON -DOVR_BENCH=OFF -DOVR_APP=ON -DOVR_TESTS=ON
  build tsan cmake --build build/tsan -j"$jobs"
}

# Nothing is suppressed. Mesa's software renderer draws on the calling thread
# (LP_NUM_THREADS=0): with worker threads of its own, the blocks they share
# with the window thread give reports inside Mesa in every run that draws.
stage_tsan_tests() {
  cd build/tsan
  LP_NUM_THREADS=0 TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest -j"$jobs" -R Threads --output-on-failure
}

stage_release_build() {
  build release cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DOVR_TESTS=ON -DOVR_APP=ON -DOVR_BENCH=ON
  build release cmake --build build/release -j"$jobs"
}

# Checks that walk whole value spaces run at full speed here only; the loads
# the shared moves make are checked in this build too, as the program is
# built for users.
stage_release_tests() {
  cd build/release
  ctest -j"$jobs" -R 'EverySingle|SharedWordsLoads' --output-on-failure
}

stage_fuzz_build() {
  build fuzz env CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOVR_FUZZ=ON
  build fuzz cmake --build build/fuzz -j"$jobs"
}

# Each fuzz target's weight in the fuzz stage: 1 unless named here. The
# stage spends (number of targets) x fuzz_seconds seconds of fuzzing in all,
# shared out by weight; these two still find new paths long after the
# others have stopped doing so.
declare -A fuzz_weights=([chain_block_fuzz]=4 [record_string_fuzz]=4)

# Runs every fuzz target for its share of the stage's time, at most jobs of
# them at a time, the longest shares first.
stage_fuzz_runs() {
  local targets=() target name
  for target in build/fuzz/*_fuzz; do
    [ -f "$target" ] && [ -x "$target" ] && targets+=("$target")
  done
  if ((${#targets[@]} == 0)); then
    echo "no fuzz targets in build/fuzz"
    return 1
  fi
  local -A built=()
  for target in "${targets[@]}"; do built[$(basename "$target")]=1; done
  for name in "${!fuzz_weights[@]}"; do
    if [ -z "${built[$name]:-}" ]; then
      echo "the fuzz weight table names $name, which is not built"
      return 1
    fi
  done

  # Shares in whole seconds (at least 1), rounded down by weight; the
  # seconds left over go one each to the heaviest targets first.
  local total=$((${#targets[@]} * fuzz_seconds)) weight_sum=0 given=0 weight
  local -A shares=()
  for target in "${targets[@]}"; do
    weight_sum=$((weight_sum + ${fuzz_weights[$(basename "$target")]:-1}))
  done
  local order=()
  mapfile -t order < <(for target in "${targets[@]}"; do
    printf '%s %s\n' "${fuzz_weights[$(basename "$target")]:-1}" "$target"
  done | sort -k1,1nr -k2,2 | cut -d' ' -f2-)
  for target in "${order[@]}"; do
    weight=${fuzz_weights[$(basename "$target")]:-1}
    shares[$target]=$((total * weight / weight_sum > 0 ? total * weight / weight_sum : 1))
    given=$((given + shares[$target]))
  done
  for target in "${order[@]}"; do
    ((given < total)) || break
    shares[$target]=$((shares[$target] + 1))
    given=$((given + 1))
  done

  local -A running=()  # pid -> target name
  local failed=0 pid status corpus seeds
  # Waits for one running target to end and reports a fault it found.
  reap_one() {
    status=0
    wait -n -p pid "${!running[@]}" || status=$?
    name=${running[$pid]}
    unset "running[$pid]"
    if ((status != 0)); then
      echo "fuzz target $name found a fault:"
      tail -50 "build/fuzz/$name.log"
      failed=1
    fi
  }
  for target in "${order[@]}"; do
    while ((${#running[@]} >= jobs)); do reap_one; done
    name=$(basename "$target")
    corpus="build/fuzz/corpora/$name"
    mkdir -p "$corpus"
    seeds=()
    [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
    echo "-- $name (${shares[$target]}s, log build/fuzz/$name.log)"
    "$target" -max_total_time="${shares[$target]}" -artifact_prefix="build/fuzz/$name-" "$corpus" "${seeds[@]}" \
      >"build/fuzz/$name.log" 2>&1 &
    running[$!]=$name
  done
  while ((${#running[@]})); do reap_one; done
  return "$failed"
}

# The script runs itself with --stage for each stage (see run_stage).
if [ "${1:-}" = "--stage" ]; then
  "stage_$2"
  exit 0
fi

# ---- settings -----------------------------------------------------------------------------------

jobs=${OVR_JOBS:-$(nproc)}
fuzz_seconds=${OVR_FUZZ_SECONDS:-30}
for setting in "OVR_JOBS=$jobs" "OVR_FUZZ_SECONDS=$fuzz_seconds"; do
  if ! [[ ${setting#*=} =~ ^[1-9][0-9]*$ ]]; then
    echo "${setting%%=*} must be a whole number above 0 (it is \"${setting#*=}\")" >&2
    exit 2
  fi
done
export top jobs fuzz_seconds
started=$SECONDS

# ---- clean-up: the running stage, the X server and the temporary folder ------------------------------

work_dir=$(mktemp -d /tmp/ovr-tests.XXXXXX)
xvfb_pid=""
stage_pid=""
current_stage=""
declare -A stage_results=()

# Ends every process of the stage's session: TERM first, KILL for what is
# still there a second and a half later.
stop_stage() {
  [ -n "$stage_pid" ] || return 0
  local sid=$stage_pid signal pids
  for signal in TERM KILL; do
    pids=$(ps -o pid= -s "$sid" 2>/dev/null || true)
    [ -n "$pids" ] || break
    # shellcheck disable=SC2086
    kill -s "$signal" $pids 2>/dev/null || true
    for _ in $(seq 15); do
      [ -n "$(ps -o pid= -s "$sid" 2>/dev/null || true)" ] || break
      sleep 0.1
    done
  done
  wait "$stage_pid" 2>/dev/null || true
  stage_pid=""
}

summary() {
  printf '\n==== Stages (%ds) ====\n' "$((SECONDS - started))"
  local name
  for name in "${stage_names[@]}"; do
    printf '  %-11s %s\n' "${stage_results[$name]:-not run}" "${stage_titles[$name]}"
  done
}

cleanup() {
  local status=$?
  trap '' INT TERM
  stop_stage
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  # A test that crashed while it had taken the write bit from a folder of
  # its own leaves that folder for its owner to open again before removal.
  chmod -R u+rwx "$work_dir" 2>/dev/null || true
  rm -rf "$work_dir" || echo "could not remove $work_dir"
  exit "$status"
}

interrupted() {
  local status=$1
  trap '' INT TERM
  echo
  echo "Interrupted: stopping ${stage_titles[$current_stage]:-the run}"
  stop_stage
  [ -z "$current_stage" ] || stage_results[$current_stage]="interrupted"
  summary
  exit "$status"
}

trap cleanup EXIT
trap 'interrupted 130' INT
trap 'interrupted 143' TERM

# Runs one stage in a session of its own and waits for it; a failed stage
# ends the run.
run_stage() {
  local name=$1 status=0
  current_stage=$name
  printf '\n==== %s (%ds) ====\n' "${stage_titles[$name]}" "$((SECONDS - started))"
  # A command started in the background ignores INT; the stage's programs
  # get the default action back (tests send it to their own children).
  setsid env --default-signal=INT,QUIT bash "$script" --stage "$name" </dev/null &
  stage_pid=$!
  wait "$stage_pid" || status=$?
  stage_pid=""
  if [ "$status" -ne 0 ]; then
    stage_results[$name]="FAILED"
    summary
    exit 1
  fi
  stage_results[$name]="passed"
  current_stage=""
}

# The tests' temporary files go in the run's folder. A test that runs a child
# as an unprivileged user gives it a folder inside, so the way in is open.
mkdir "$work_dir/tmp"
chmod 0711 "$work_dir" "$work_dir/tmp"
export TMPDIR="$work_dir/tmp"

run_stage packages

# ---- a virtual X server of our own for the tests that open windows and dialogs --------
printf '\n==== Starting a virtual X server (%ds) ====\n' "$((SECONDS - started))"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -noreset -nolisten tcp \
  3>"$work_dir/display" >"$work_dir/xvfb.log" 2>&1 &
xvfb_pid=$!
display_num=""
for _ in $(seq 300); do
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

for name in "${stage_names[@]:1}"; do run_stage "$name"; done

summary
printf '\n==== All tests passed (%ds) ====\n' "$((SECONDS - started))"
