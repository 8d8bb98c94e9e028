#!/bin/sh
# The link-level circle finder against small builds of its own: each case
# compiles a few files whose objects use each other in a known way into the
# layout CMake gives objects (<target>.dir/<folder>/<file>.cpp.o) and expects
# the circles, the report and the exit status that way gives.
#
#   sh tests/tools/link_cycles_test.sh [C++ compiler]
set -u

finder="$(cd "$(dirname "$0")/../.." && pwd)/tools/link_cycles.sh"
compiler=${1:-c++}
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL $1"
  failures=$((failures + 1))
}

# object CASE PATH SOURCE: compiles SOURCE into $work/CASE/lib.dir/PATH.cpp.o,
# with the flags in object_flags besides.
object_flags=
object() {
  out="$work/$1/lib.dir/$2.cpp.o"
  mkdir -p "$(dirname "$out")"
  printf '%s\n' "$3" >"$out.cpp"
  if ! "$compiler" -std=c++20 -O0 $object_flags -c -x c++ "$out.cpp" -o "$out"; then
    fail "$1: $2 does not compile"
  fi
  rm -f "$out.cpp"
}

# expect CASE FOLDER LARGEST STATUS LINE...: runs the finder and wants its
# exit status and each LINE as a whole line of its report.
expect() {
  name=$1 folder=$2 largest=$3 status=$4
  shift 4
  report=$(sh "$finder" "$work/$name" "$folder" $largest 2>&1)
  got=$?
  [ "$got" -eq "$status" ] || fail "$name: exit status $got, expected $status: $report"
  for line in "$@"; do
    printf '%s\n' "$report" | grep -qxF -- "$line" ||
      fail "$name: no line '$line' in: $report"
  done
}

# Three files in one circle, one through data (a -> b a function, b -> c a
# variable, c -> a a function), and one file outside it that uses them all.
object three area/a 'int b_f(); int a_f() { return b_f(); }'
object three area/b 'extern int c_word; int b_f() { return c_word; }'
object three area/c 'int a_f(); int c_word = 1; int c_f() { return a_f(); }'
object three area/d 'int a_f(); int b_f(); int d_f() { return a_f() + b_f(); }'
expect three area 2 1 'circle of 3: a b c' '  b -> c  c_word' '  a -> b  b_f()'
expect three area "" 0 'circle of 3: a b c'
expect three area 3 0 'circle of 3: a b c'
if sh "$finder" "$work/three" area | grep -q ' d'; then
  fail "three: d, outside the circle, is named in it"
fi

# A pair stays within a limit of 2; a one-way use is no circle.
object pair area/a 'int b_f(); int a_f() { return b_f(); }'
object pair area/b 'int a_f(); int b_f() { return a_f(); }'
object pair area/c 'int a_f(); int c_f() { return a_f(); }'
expect pair area 2 0 'circle of 2: a b'
object none area/a 'int b_f(); int a_f() { return b_f(); }'
object none area/b 'int b_f() { return 1; }'
expect none area 2 0 'no circles'

# Only strong definitions tie: b names s_f without its body, so the one
# definition is a's own inline copy, which every user would emit for itself.
# Objects of a folder below and of another folder are no part of the folder.
object shared area/a 'inline int s_f() { return 1; } int b_f(); int c_f(); int d_f();
int a_f() { return s_f() + b_f() + c_f() + d_f(); }'
object shared area/b 'int s_f(); int b_f() { return s_f(); }'
object shared area/sub/c 'int a_f(); int c_f() { return a_f(); }'
object shared other/d 'int a_f(); int d_f() { return a_f(); }'
expect shared area 2 0 'no circles'

# A C++ name is reported demangled.
object names area/a 'namespace n { int b_f(int); } int a_f(int x) { return n::b_f(x); }'
object names area/b 'int a_f(int); namespace n { int b_f(int x) { return a_f(x); } }'
expect names area 2 0 'circle of 2: a b' '  a -> b  n::b_f(int)' '  b -> a  a_f(int)'

# A finder that read nothing has found nothing: an object nm cannot read (here
# one that is no object at all, as link-time-optimised objects are to an nm
# without the compiler's plugin), beside readable ones or alone, and objects
# without a single symbol fail the run instead of reporting no circles.
object unreadable area/a 'int b_f(); int a_f() { return b_f(); }'
object unreadable area/b 'int b_f() { return 1; }'
printf 'not an object\n' >"$work/unreadable/lib.dir/area/c.cpp.o"
expect unreadable area 2 3
object unreadable_alone area/a 'int a_f() { return 1; }'
printf 'not an object\n' >"$work/unreadable_alone/lib.dir/area/a.cpp.o"
expect unreadable_alone area 2 3
object empty area/a ''
object empty area/b '// nothing but a comment'
expect empty area 2 3
if sh "$finder" "$work/empty" area 2 2>/dev/null | grep -q 'no circles'; then
  fail "empty: reports no circles after reading no symbol"
fi

# GCC's slim link-time-optimised objects read by an nm without the compiler's
# plugin: nm lists only the marker __gnu_lto_slim and exits 0, yet the pair,
# which calls each other, must not pass as "no circles". The nm given is forced
# to a plugin that does not exist, so that one installed beside nm (as Debian
# does) cannot read the objects after all.
object_flags='-flto -fno-fat-lto-objects'
object lto area/a 'int b_f(); int a_f() { return b_f(); }'
object lto area/b 'int a_f(); int b_f() { return a_f(); }'
object_flags=
printf '#!/bin/sh\nexec nm --plugin "%s/no-plugin.so" "$@"\n' "$work" >"$work/nm-without-plugin"
chmod +x "$work/nm-without-plugin"
if ! "$work/nm-without-plugin" -P "$work/lto/lib.dir/area/a.cpp.o" 2>/dev/null |
     grep -q '^__gnu_lto_slim '; then
  fail "lto: $compiler made no slim object that nm without a plugin reads as __gnu_lto_slim alone"
fi
report=$(NM="$work/nm-without-plugin" sh "$finder" "$work/lto" area 2 2>&1)
got=$?
[ "$got" -eq 3 ] || fail "lto: exit status $got, expected 3: $report"
printf '%s\n' "$report" | grep -q 'link-time-optimised object' ||
  fail "lto: the report does not name the link-time-optimised object: $report"
# Fat objects carry ordinary code beside the compiler's format: read as any.
object_flags='-flto -ffat-lto-objects'
object lto_fat area/a 'int b_f(); int a_f() { return b_f(); }'
object lto_fat area/b 'int a_f(); int b_f() { return a_f(); }'
object_flags=
report=$(NM="$work/nm-without-plugin" sh "$finder" "$work/lto_fat" area 2 2>/dev/null)
got=$?
[ "$got" -eq 0 ] && printf '%s\n' "$report" | grep -qxF 'circle of 2: a b' ||
  fail "lto_fat: exit status $got, expected 0 and the circle of a and b: $report"

# Usage errors, among them a folder without objects.
expect names missing 2 2
expect no_such_build area 2 2
expect names area x 2

[ "$failures" -eq 0 ] || exit 1
echo "link_cycles: all cases passed"
