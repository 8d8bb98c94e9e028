#!/bin/sh
# Plain accesses to memory that the frame builder reads do not compile:
# tests/core/shared_access_cases.cpp holds one access per case. Case 0 (the
# shared loads and stores) must compile, so the others cannot fail for a
# reason of their own (a missing header, a wrong flag); every other case must
# fail, with its first error inside its own lines.
#
#   sh tests/tools/shared_access_test.sh [C++ compiler]
set -u

top="$(cd "$(dirname "$0")/../.." && pwd)"
compiler=${1:-c++}
cases="$top/tests/core/shared_access_cases.cpp"
failures=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

compile() {
  "$compiler" -std=c++20 -fsyntax-only -I"$top" -DOVR_ACCESS_CASE="$1" "$cases" >"$work/log" 2>&1
}

if ! compile 0; then
  echo "FAIL case 0 (the shared accesses) does not compile:"
  cat "$work/log"
  exit 1
fi

# The cases and the lines each spans: from its #elif to the next #elif or #else.
grep -n '^#elif OVR_ACCESS_CASE == \|^#else' "$cases" | sed 's/:.*== / /; s/:#else/ end/' >"$work/spans"
count=0
while read -r first number; do
  [ "$number" = end ] && break
  next=$(awk -v f="$first" '$1 > f { print $1; exit }' "$work/spans")
  count=$((count + 1))
  if compile "$number"; then
    echo "FAIL case $number compiles: $(sed -n "$((first + 1))p" "$cases")"
    failures=$((failures + 1))
    continue
  fi
  line=$(sed -n 's/^[^:]*shared_access_cases\.cpp:\([0-9]*\):[0-9]*: error:.*/\1/p' "$work/log" | head -n1)
  if [ -z "$line" ] || [ "$line" -le "$first" ] || [ "$line" -ge "$next" ]; then
    echo "FAIL case $number fails for another reason:"
    head -n5 "$work/log"
    failures=$((failures + 1))
  fi
done <"$work/spans"

if [ "$count" -eq 0 ]; then
  echo "FAIL no cases found in $cases"
  exit 1
fi
if [ "$failures" -ne 0 ]; then
  echo "$failures of $count cases failed"
  exit 1
fi
echo "all $count plain accesses are refused"
