#!/bin/sh
# The layer check: fails when a file of a lower layer includes a header of a
# higher one. Layers, bottom to top (the same order as the top CMakeLists.txt
# and the README's layout table):
#
#   runtime/host  runtime/core  runtime/screen  runtime/display  runtime/files
#   runtime/graphics  runtime/legacy  runtime/program  app
#
# A lower layer reaches upward only through a hook: a function pointer in its
# layer's hook table (host_hooks, core_hooks, screen_hooks), which start-up in
# runtime/program fills by calling each higher layer's installer
# (display_hooks_install, files_hooks_install, program_hooks_install; the
# README's "Hooks" section lists them). tests/, bench/, fuzz/ and tools/ are
# not layers and may include anything.
#
# Usage: tools/check_layers.sh [source root] [stamp file]
# Prints every crossing as "file:line: <area> includes <header>" and exits 1
# when there is one; touches the stamp file (when given) on success.
set -eu

root=${1:-$(dirname "$0")/..}
stamp=${2:-}

rank() {
  case "$1" in
    host) echo 0 ;; core) echo 1 ;; screen) echo 2 ;; display) echo 3 ;; files) echo 4 ;;
    graphics) echo 5 ;; legacy) echo 6 ;; program) echo 7 ;; app) echo 8 ;;
    *) echo -1 ;;
  esac
}

# The layer a path (relative to the root) belongs to; empty for none.
area_of() {
  case "$1" in
    app/*) echo app ;;
    runtime/*/*) echo "$1" | cut -d/ -f2 ;;
    *) echo "" ;;
  esac
}

cd "$root"
crossings=$(mktemp)
trap 'rm -f "$crossings"' EXIT

for file in $(find runtime app -type f \( -name '*.h' -o -name '*.cpp' \) | sort); do
  area=$(area_of "$file")
  own=$(rank "$area")
  if [ "$own" -lt 0 ]; then
    echo "$file: not in a known layer (add its folder to tools/check_layers.sh)" >>"$crossings"
    continue
  fi
  grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
    sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1 \2/' |
    while read -r line header; do
      target=$(area_of "$header")
      [ -n "$target" ] || continue
      theirs=$(rank "$target")
      if [ "$theirs" -lt 0 ]; then
        echo "$file:$line: includes $header, which is in no known layer" >>"$crossings"
      elif [ "$theirs" -gt "$own" ]; then
        echo "$file:$line: $area includes $header ($target is a higher layer)" >>"$crossings"
      fi
    done
done

if [ -s "$crossings" ]; then
  echo "layer check failed: a lower layer includes a higher one" >&2
  cat "$crossings" >&2
  exit 1
fi
if [ -n "$stamp" ]; then touch "$stamp"; fi
exit 0
