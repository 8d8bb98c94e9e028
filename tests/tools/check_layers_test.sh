#!/bin/sh
# The layer check against small trees of its own: each case writes one file
# with one include into an empty tree and expects the check to pass or to
# fail naming that file and line.
set -u

check="$(cd "$(dirname "$0")/../.." && pwd)/tools/check_layers.sh"
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# case: name, file to write, its include line, expected result (pass|fail),
# and for a failure where the report points (":2", the include's line, unless
# given; "" for the file as a whole)
run_case() {
  name=$1 file=$2 line=$3 expect=$4 where=${5-:2}
  root="$work/$name"
  mkdir -p "$root/runtime/core" "$root/app" "$(dirname "$root/$file")"
  printf '// a file of the case\n%s\n' "$line" >"$root/$file"
  out=$(sh "$check" "$root" "$root/stamp" 2>&1)
  status=$?
  if [ "$expect" = pass ]; then
    if [ $status -ne 0 ] || [ ! -f "$root/stamp" ]; then
      echo "FAIL $name: expected the check to pass, got status $status: $out"
      failures=$((failures + 1))
    fi
  else
    if [ $status -eq 0 ] || [ -f "$root/stamp" ]; then
      echo "FAIL $name: expected the check to fail, it passed"
      failures=$((failures + 1))
    elif ! printf '%s\n' "$out" | grep -q "^$file$where: "; then
      echo "FAIL $name: the failure does not name $file$where: $out"
      failures=$((failures + 1))
    fi
  fi
}

run_case core_up_to_display    runtime/core/a.cpp     '#include "runtime/display/window.h"'   fail
run_case screen_up_to_graphics runtime/screen/a.h     '#include "runtime/graphics/line_box.h"' fail
run_case host_up_to_core       runtime/host/a.cpp     '#include "runtime/core/error.h"'        fail
run_case files_up_to_graphics  runtime/files/a.cpp    '#include "runtime/graphics/line_box.h"' fail
run_case program_up_to_app     runtime/program/a.cpp  '#include "app/session.h"'               fail
run_case spaced_directive      runtime/core/a.cpp     '  #  include "runtime/screen/image.h"'  fail
run_case unknown_folder_file   runtime/extra/a.cpp    '#include "runtime/core/error.h"'        fail ""
run_case unknown_folder_header runtime/core/a.cpp     '#include "runtime/extra/b.h"'           fail
run_case same_layer            runtime/screen/a.cpp   '#include "runtime/screen/image.h"'      pass
run_case down_a_layer          runtime/display/a.cpp  '#include "runtime/screen/image.h"'      pass
run_case legacy_down_to_files  runtime/legacy/a.cpp   '#include "runtime/files/serial_port.h"' pass
run_case program_down_to_all   runtime/program/a.cpp  '#include "runtime/legacy/b.h"'          pass
run_case app_down_to_program   app/a.cpp              '#include "runtime/program/startup.h"'   pass
run_case system_header         runtime/host/a.cpp     '#include <X11/Xlib.h>'                  pass
run_case tests_are_no_layer    tests/core/a_test.cpp  '#include "app/session.h"'               pass
run_case commented_out         runtime/core/a.cpp     '// #include "runtime/display/window.h"' pass

# The tree itself holds no crossing.
if ! sh "$check" "$(dirname "$check")/.." >/dev/null 2>&1; then
  echo "FAIL the source tree: the check finds a crossing"
  failures=$((failures + 1))
fi

if [ $failures -ne 0 ]; then
  echo "$failures layer check case(s) failed"
  exit 1
fi
echo "all layer check cases passed"
