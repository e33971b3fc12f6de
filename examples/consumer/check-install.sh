#!/usr/bin/env bash
# The consumer project built against an install of the library, as a user would (the test run
# calls this through ctest).
#
#   check-install.sh install BUILD_DIR PREFIX          install BUILD_DIR into a fresh PREFIX
#   check-install.sh package WORK PREFIX               find_package via CMAKE_PREFIX_PATH, then
#   check-install.sh pkg-config WORK PREFIX            via PKG_CONFIG_PATH: build, run a server
#                                                      and a client process that talk
#   check-install.sh windows WORK PREFIX TOOLCHAIN     MinGW build, run in one process under Wine
# PREFIX may also be unpacked packages (scripts/test-packages.sh): the pkg-config file is looked
# for under it, and the caller sets LD_LIBRARY_PATH where the libraries carry no RPATH.
#   check-install.sh static-runtime WORK PREFIX TOOLCHAIN   configure with a static libgcc
#   check-install.sh subproject WORK SOURCE_DIR        add_subdirectory, the parent asking for
#                                                      tests: configure, list what is built
#   check-install.sh no-tests WORK SOURCE_DIR          the library's own build with
#                                                      -DBUILD_TESTING=OFF: no tests, no GoogleTest
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
mode=$1 work=$2 where=$3
shift 3

configure() {
  rm -rf "$work"
  cmake -S "$here" -B "$work" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The file names of what "all" links in the Ninja build folder $1, sorted.
linked_outputs() {
  ninja -C "$1" -t commands all | grep -oE ' -o [^ ]+' | sed 's/^ -o //' \
    | grep -v '\.o$' | sed 's|.*/||' | LC_ALL=C sort
}

# Compares what the build folder $1 links with the names after it; fails with a diff.
expect_linked() {
  local dir=$1
  shift
  linked_outputs "$dir" >"$dir/linked.txt"
  printf '%s\n' "$@" | LC_ALL=C sort >"$dir/expected.txt"
  diff -u "$dir/expected.txt" "$dir/linked.txt" || fail "$dir builds more or less (diff above)"
  echo "builds $(tr '\n' ' ' <"$dir/linked.txt")"
}

# Expects each extended regular expression in the file.
expect_lines() {
  local file=$1 pattern
  shift
  for pattern in "$@"; do
    grep -Eq -- "$pattern" "$file" || { cat "$file" >&2; fail "no line /$pattern/ in $file"; }
  done
}

# A server process and a client process over the local socket, in a runtime directory of
# their own; tracing on, so that the client's log shows the library's trace lines.
run_server_and_client() {
  local program="$work/consumer" run
  run="$(mktemp -d "${TMPDIR:-/tmp}/consumer-XXXXXX")"
  export XDG_RUNTIME_DIR="$run" WIB_TRACE_LEVEL=2
  mkfifo "$run/stdin"
  "$program" server <"$run/stdin" >"$run/server.out" 2>&1 &
  local server=$!
  trap 'kill -KILL '"$server"' 2>/dev/null || true; rm -rf '"$run" EXIT
  exec 3>"$run/stdin"  # the server serves while this stays open
  until grep -q '^server: ready' "$run/server.out"; do
    kill -0 "$server" 2>/dev/null || { cat "$run/server.out" >&2; fail "the server ended early"; }
    sleep 0.1
  done
  "$program" client >"$run/client.out" 2>&1 || { cat "$run/client.out" >&2; fail "client failed"; }
  exec 3>&-
  wait "$server" || fail "the server exited with status $?"
  cat "$run/server.out" "$run/client.out"
  expect_lines "$run/server.out" '^server: error 4711: paper jam$'
  expect_lines "$run/client.out" '^client: the server has taken 1 report\(s\)$' \
    '^log: TRACE \[[^]]*\] tavkscannererror/src/tavkscannererrorconnector\.cc:[0-9]+ '
}

case "$mode" in
  install)
    rm -rf "$where"
    cmake --install "$work" --prefix "$where"
    if [[ -d "$where/lib" && ! -f "$where/bin/tavkscannererror.dll" ]]; then
      # Versioned SONAMEs, and installed libraries that find each other.
      for lib in tavkscannererror_wib tavkscannererror_zolv2 tavkscannererror_tavk tavkscannererror \
        tavkscannererror_c; do
        readelf -d "$where/lib/lib$lib.so.18" >"$work/readelf-$lib.txt"
        expect_lines "$work/readelf-$lib.txt" "\(SONAME\).*\[lib$lib\.so\.18\]" \
          '\((RUNPATH|RPATH)\).*\[\$ORIGIN\]'
      done
    fi
    echo "installed into $where" ;;
  package)
    configure -DCMAKE_PREFIX_PATH="$where"
    cmake --build "$work"
    run_server_and_client ;;
  pkg-config)
    pc="$(find "$where" -path '*/pkgconfig/tavkscannererror.pc' | head -n 1)"
    [[ -n "$pc" ]] || fail "no pkgconfig/tavkscannererror.pc under $where"
    PKG_CONFIG_PATH="$(dirname "$pc")" configure -DCONSUMER_WITH=pkg-config
    cmake --build "$work"
    run_server_and_client ;;
  windows)
    configure -DCMAKE_TOOLCHAIN_FILE="$1" -DCMAKE_PREFIX_PATH="$where"
    cmake --build "$work"
    WIB_TRACE_LEVEL=2 "$root/scripts/wine/wine-run.sh" "$work/consumer.exe" inprocess \
      >"$work/run.out" 2>&1 || { cat "$work/run.out" >&2; fail "consumer.exe failed"; }
    tr -d '\r' <"$work/run.out" >"$work/run.txt"
    cat "$work/run.txt"
    expect_lines "$work/run.txt" '^server: error 4711: paper jam$' \
      '^client: the server has taken 1 report\(s\)$' \
      '^log: TRACE \[[^]]*\] tavkscannererror/src/tavkscannererrorconnector\.cc:[0-9]+ ' ;;
  static-runtime)
    # Must be refused (the message is what the test looks for).
    if configure -DCMAKE_TOOLCHAIN_FILE="$1" -DCMAKE_PREFIX_PATH="$where" \
         "-DCMAKE_EXE_LINKER_FLAGS=-static-libgcc -static-libstdc++"; then
      fail "a consumer with a static C++ runtime was configured"
    fi ;;
  subproject)
    # The parent asks for tests; the library still builds the consumer's program and its five
    # libraries (the C interface's included), nothing else (no test, example, benchmark or GoogleTest).
    configure -DCONSUMER_WITH=source -DCONSUMER_SOURCE_DIR="$where" -DBUILD_TESTING=ON
    expect_linked "$work" consumer libtavkscannererror.so.18.0.0 \
      libtavkscannererror_tavk.so.18.0.0 libtavkscannererror_wib.so.18.0.0 \
      libtavkscannererror_zolv2.so.18.0.0 libtavkscannererror_c.so.18.0.0 ;;
  no-tests)
    # What users type to build without GoogleTest: the libraries and the examples, and
    # GoogleTest never looked for.
    rm -rf "$work"
    cmake -S "$where" -B "$work" -G Ninja -DBUILD_TESTING=OFF
    if grep -q '^GTest_DIR' "$work/CMakeCache.txt"; then fail "GoogleTest was looked for"; fi
    expect_linked "$work" c_client c_server client inprocess_demo server libtavkscannererror.so.18.0.0 \
      libtavkscannererror_tavk.so.18.0.0 libtavkscannererror_wib.so.18.0.0 \
      libtavkscannererror_zolv2.so.18.0.0 libtavkscannererror_c.so.18.0.0 ;;
  *)
    fail "unknown mode $mode" ;;
esac
