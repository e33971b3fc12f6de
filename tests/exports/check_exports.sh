#!/bin/sh
# Compares the symbols of namespace qel::iface::tavkscannererror that a shared library
# exports with the expected list (one demangled name per line) and prints the difference.
#
#   check_exports.sh <nm> <library> <expected list>
set -eu
nm_tool=$1
library=$2
expected_list=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Demangled names of the defined dynamic symbols, without address and type.
"$nm_tool" -D --defined-only -C "$library" | sed -E 's/^[0-9A-Fa-f]* *[A-Za-z] //' >"$work/all"

# A name belongs to the namespace when, with template arguments and parameters stripped, it
# is (a vtable or typeinfo of) a name of the namespace, with at most a return type in front.
# Instantiations of std templates over the module's types do not count.
while IFS= read -r name; do
  skeleton=$(printf '%s\n' "$name" | sed -E -e ':strip' -e 's/<[^<>]*>//g' -e 't strip' \
                                           -e 's/\(.*$//')
  case "$skeleton" in
    "qel::iface::tavkscannererror::"* | \
    "vtable for qel::iface::tavkscannererror::"* | \
    "typeinfo for qel::iface::tavkscannererror::"* | \
    "typeinfo name for qel::iface::tavkscannererror::"* | \
    "VTT for qel::iface::tavkscannererror::"* | \
    "guard variable for qel::iface::tavkscannererror::"* | \
    "non-virtual thunk to qel::iface::tavkscannererror::"* | \
    "virtual thunk to qel::iface::tavkscannererror::"*)
      printf '%s\n' "$name" ;;
    *" qel::iface::tavkscannererror::"*)
      # A template function with its return type in front: the type must be one word.
      prefix=${skeleton%% qel::iface::tavkscannererror::*}
      case "$prefix" in
        *" "*) ;;
        *) printf '%s\n' "$name" ;;
      esac ;;
  esac
done <"$work/all" | LC_ALL=C sort -u >"$work/actual"

tr -d '\r' <"$expected_list" | sed '/^$/d' | LC_ALL=C sort -u >"$work/expected"

LC_ALL=C comm -13 "$work/expected" "$work/actual" >"$work/unexpected"
LC_ALL=C comm -23 "$work/expected" "$work/actual" >"$work/missing"

status=0
if [ -s "$work/unexpected" ]; then
  echo "Exported but not expected:"
  sed 's/^/  + /' "$work/unexpected"
  status=1
fi
if [ -s "$work/missing" ]; then
  echo "Expected but not exported:"
  sed 's/^/  - /' "$work/missing"
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "$(wc -l <"$work/actual") exports of qel::iface::tavkscannererror as expected"
fi
exit "$status"
