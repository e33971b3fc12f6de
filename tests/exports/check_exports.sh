#!/bin/sh
# Compares the symbols of the library's namespaces that a shared library exports with the
# expected list (one demangled name per line) and prints the difference. The namespaces default
# to qel::iface::tavkscannererror; "extern-C" stands for the unmangled names of C functions.
#
#   check_exports.sh <nm> <library> <expected list> [namespace...]
set -eu
nm_tool=$1
library=$2
expected_list=$3
shift 3
[ "$#" -gt 0 ] || set -- qel::iface::tavkscannererror

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Demangled names of the defined dynamic symbols, without address and type. A 32-bit build
# spells std::chrono::milliseconds' count as long long: one list serves both widths.
"$nm_tool" -D --defined-only -C "$library" | sed -E 's/^[0-9A-Fa-f]* *[A-Za-z] //' |
  sed 's/duration<long long, std::ratio<1ll, 1000ll> >/duration<long, std::ratio<1l, 1000l> >/g' \
    >"$work/all"

# A name belongs to a namespace when, with template arguments and parameters stripped, it
# is (a vtable or typeinfo of) a name of the namespace, with at most a return type in front.
# Instantiations of std templates over the library's types do not count.
in_namespace() {
  ns=$1 skeleton=$2
  case "$skeleton" in
    "$ns::"* | \
    "vtable for $ns::"* | \
    "typeinfo for $ns::"* | \
    "typeinfo name for $ns::"* | \
    "VTT for $ns::"* | \
    "guard variable for $ns::"* | \
    "non-virtual thunk to $ns::"* | \
    "virtual thunk to $ns::"*)
      return 0 ;;
    *" $ns::"*)
      # A template function with its return type in front: the type must be one word.
      prefix=${skeleton%% "$ns"::*}
      case "$prefix" in
        *" "*) return 1 ;;
        *) return 0 ;;
      esac ;;
  esac
  return 1
}

while IFS= read -r name; do
  skeleton=$(printf '%s\n' "$name" | sed -E -e ':strip' -e 's/<[^<>]*>//g' -e 't strip' \
                                           -e 's/\(.*$//')
  for ns in "$@"; do
    if [ "$ns" = extern-C ]; then
      case "$name" in
        *[!A-Za-z0-9_]* | _init | _fini) ;;
        *) printf '%s\n' "$name"; break ;;
      esac
    elif in_namespace "$ns" "$skeleton"; then
      printf '%s\n' "$name"
      break
    fi
  done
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
  echo "$(wc -l <"$work/actual") exports of $* as expected"
fi
exit "$status"
