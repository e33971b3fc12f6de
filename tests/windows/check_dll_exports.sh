#!/usr/bin/env bash
# Checks the export table of the Windows DLL against the module's public surface.
#   check_dll_exports.sh OBJDUMP DLL EXPECTED_EXPORTS
# EXPECTED_EXPORTS holds one demangled name per line (the list the Linux export check uses).
# The DLL must export exactly those names, by name, with nothing of the internal classes
# and exactly the eight ToString instantiations.
set -euo pipefail

objdump="$1" dll="$2" expected="$3"
filt="${objdump%objdump}c++filt"

if [[ ! -f "$expected" ]]; then
    echo "FAIL: no list of expected exports at $expected" >&2
    exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The names of the export table; i686 exports carry no extra leading underscore, so the
# names are demangled as they are (-n).
"$objdump" -p "$dll" >"$work/headers"
sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' "$work/headers" \
    | "$filt" -n | LC_ALL=C sort -u >"$work/actual"
if [[ ! -s "$work/actual" ]]; then
    echo "FAIL: $dll exports nothing by name" >&2
    exit 1
fi

# MinGW exports an exported class's vtable and typeinfo but not its typeinfo name, which is
# only ever reached through the typeinfo: such lines of the list are not asked of the DLL.
# The lists are written for 64-bit Linux, where std::chrono::milliseconds counts in a long;
# on 32-bit Windows its int64_t is a long long.
grep -v -e '^[[:space:]]*$' -e '^#' -e '^typeinfo name for ' "$expected" \
    | sed -e 's/[[:space:]]*$//' \
          -e 's/std::chrono::duration<long, std::ratio<1l, 1000l> >/std::chrono::duration<long long, std::ratio<1ll, 1000ll> >/g' \
    | LC_ALL=C sort -u >"$work/expected"

status=0
missing="$(LC_ALL=C comm -23 "$work/expected" "$work/actual")"
extra="$(LC_ALL=C comm -13 "$work/expected" "$work/actual")"
if [[ -n "$missing" ]]; then
    echo "FAIL: expected but not exported by $(basename "$dll"):" >&2
    echo "$missing" | sed 's/^/  /' >&2
    status=1
fi
if [[ -n "$extra" ]]; then
    echo "FAIL: exported by $(basename "$dll") but not expected:" >&2
    echo "$extra" | sed 's/^/  /' >&2
    status=1
fi

# Independent of the list, for the module's DLL: the internal classes never leak, and ToString
# is exported for exactly its eight argument types, not as any other instantiation.
if [[ "$(basename "$dll")" == tavkscannererror.dll ]]; then
  if grep -E '(^|[^[:alnum:]_])(ServerProxy|ServerStub|IServerConnector)([^[:alnum:]_]|$)' \
          "$work/actual" >&2; then
      echo "FAIL: internal classes exported (above)" >&2
      status=1
  fi
  str='std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >'
  ns='qel::iface::tavkscannererror'
  for type in "unsigned char" int double "$str" "std::shared_ptr<$ns::IServer>" \
              "std::shared_ptr<$ns::InterfaceBrokers>" "long long" bool; do
      arg="$type"
      [[ "$arg" == *'>' ]] && arg="$arg "
      echo "$str $ns::ToString<$arg>($type const&)"
  done | LC_ALL=C sort >"$work/tostring.expected"
  grep -F "$ns::ToString<" "$work/actual" >"$work/tostring.actual" || true
  if ! diff -u "$work/tostring.expected" "$work/tostring.actual" >&2; then
      echo "FAIL: the exported ToString instantiations differ from the eight (diff above)" >&2
      status=1
  fi
fi

if ((status == 0)); then
    echo "$(basename "$dll"): $(wc -l <"$work/actual") exported names, as expected"
fi
exit "$status"
