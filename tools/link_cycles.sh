#!/bin/sh
# Finds the circles among the objects of one source folder at link level.
#
#   sh tools/link_cycles.sh BUILD_DIR FOLDER [LARGEST]
#   sh tools/link_cycles.sh build/release runtime/display 2
#
# Takes every object BUILD_DIR holds for a source of FOLDER (CMake keeps them as
# <target>.dir/FOLDER/<file>.cpp.o). Object A uses object B when a symbol A leaves
# undefined is defined by B; only strong definitions count (code, data, bss,
# read-only data, common), so inline functions and template instances that every
# user emits for itself tie nothing. Two objects are in one circle when each
# reaches the other through such uses.
#
# Prints each circle of more than one object with its members and, for each use
# inside it, one symbol (demangled) that makes it. Exits 1 when a circle has more
# objects than LARGEST (default: no limit), 2 on a usage error, 3 when nm cannot
# read an object or the objects hold no symbol at all (a check that read nothing
# has shown nothing), 0 otherwise.
#
# Link-time-optimised objects keep their symbols in the compiler's own format,
# which nm reads only through the compiler's plugin. Without it nm fails on
# Clang's objects, but reads GCC's slim ones without complaint and lists only
# GCC's marker symbols (__gnu_lto_slim): such an object also exits 3. GCC's
# fat objects (-ffat-lto-objects) hold ordinary code and are read as any other.
#
# NM names the nm to run (default: nm), for example one given a plugin.
set -eu
nm_command=${NM:-nm}

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BUILD_DIR FOLDER [LARGEST]" >&2
  exit 2
fi
build_dir=$1
folder=${2%/}
largest=${3:-0}
case $largest in
  ''|*[!0-9]*) echo "$0: LARGEST must be a whole number" >&2; exit 2 ;;
esac
if [ ! -d "$build_dir" ]; then
  echo "$0: no build folder $build_dir" >&2
  exit 2
fi

list=$(mktemp)
symbols=$(mktemp)
report=$(mktemp)
listing=$(mktemp)
trap 'rm -f "$list" "$symbols" "$report" "$listing"' EXIT

# Objects directly in FOLDER, not in folders below it.
find "$build_dir" -type f -path "*.dir/$folder/*.o" | while read -r object; do
  rest=${object#*.dir/"$folder"/}
  case $rest in */*) continue ;; esac
  echo "$object"
done | sort > "$list"
if [ ! -s "$list" ]; then
  echo "$0: no objects of $folder in $build_dir" >&2
  exit 2
fi

# One line per symbol: <object name> <D|U> <symbol>. nm writes to a file, not
# into a pipe, so that its exit status is seen (sh has no pipefail).
# symbol_lines OBJECT NAME WHICH KIND AWK_CONDITION appends the symbols nm
# lists with --WHICH-only, those the condition picks, as KIND.
# GCC's marker symbols (__gnu_lto_*) tie nothing and are left out; an object
# with no other symbol beside them is one whose symbols nm could not read.
symbol_lines() {
  if ! $nm_command -P --"$3"-only "$1" > "$listing"; then
    echo "$0: nm cannot read $1" >&2
    exit 3
  fi
  if grep -q '^__gnu_lto_slim ' "$listing" ||
     { grep -q '^__gnu_lto_' "$listing" && ! grep -qv '^__gnu_lto_' "$listing"; }; then
    echo "$0: $1 is a link-time-optimised object whose symbols nm cannot read" \
         "(it has no plugin for the compiler's format)" >&2
    exit 3
  fi
  awk -v n="$2" -v k="$4" '$1 !~ /^__gnu_lto_/ && '"$5"' { print n, k, $1 }' "$listing" >> "$symbols"
}
: > "$symbols"
while read -r object; do
  name=$(basename "$object" .o)
  name=${name%.*}
  symbol_lines "$object" "$name" defined D '$2 ~ /^[TDBRCGS]$/'
  symbol_lines "$object" "$name" undefined U 'NF > 0'
done < "$list"
if [ ! -s "$symbols" ]; then
  echo "$0: the objects of $folder in $build_dir hold no symbol nm can read" >&2
  exit 3
fi

status=0
awk -v largest="$largest" '
  $2 == "D" { owner[$3] = $1; node[$1] = 1; next }
  $2 == "U" { uses[NR] = $1 " " $3; node[$1] = 1 }
  END {
    for (u in uses) {
      split(uses[u], f, " ")
      if (!(f[2] in owner) || owner[f[2]] == f[1]) continue
      a = f[1]; b = owner[f[2]]
      if (!((a, b) in edge)) { edge[a, b] = 1; why[a, b] = f[2] }
    }
    count = 0
    for (x in node) names[++count] = x
    # Sorted names, so the report is stable.
    for (i = 2; i <= count; i++)
      for (j = i; j > 1 && names[j - 1] > names[j]; j--) {
        t = names[j]; names[j] = names[j - 1]; names[j - 1] = t
      }
    for (i = 1; i <= count; i++)
      for (j = 1; j <= count; j++)
        reach[i, j] = (i == j) || ((names[i], names[j]) in edge)
    for (k = 1; k <= count; k++)
      for (i = 1; i <= count; i++)
        if (reach[i, k])
          for (j = 1; j <= count; j++)
            if (reach[k, j]) reach[i, j] = 1
    worst = 0; circles = 0
    for (i = 1; i <= count; i++) {
      if (i in placed) continue
      members = ""; size = 0
      for (j = i; j <= count; j++)
        if (reach[i, j] && reach[j, i]) {
          placed[j] = 1; member[++size] = j
          members = members (size > 1 ? " " : "") names[j]
        }
      if (size < 2) continue
      circles++
      if (size > worst) worst = size
      printf "circle of %d: %s\n", size, members
      for (p = 1; p <= size; p++)
        for (q = 1; q <= size; q++) {
          a = names[member[p]]; b = names[member[q]]
          if ((a, b) in edge) printf "  %s -> %s  %s\n", a, b, why[a, b]
        }
    }
    if (circles == 0) print "no circles"
    exit (largest > 0 && worst > largest) ? 1 : 0
  }
' "$symbols" > "$report" || status=$?
c++filt < "$report"
exit "$status"
