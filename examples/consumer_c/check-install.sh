#!/usr/bin/env bash
# The C consumer project built against an install of the library (the test run calls this
# through ctest; examples/consumer/check-install.sh makes the install).
#
#   check-install.sh package WORK PREFIX             find_package(... COMPONENTS c), then a
#   check-install.sh pkg-config WORK PREFIX          server and a client process that talk
#   check-install.sh windows WORK PREFIX TOOLCHAIN   MinGW build with a static libgcc, run
#                                                    under Wine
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

# A server process and a client process over the local socket, in a runtime directory of
# their own.
run_server_and_client() {
  local run
  run="$(mktemp -d "${TMPDIR:-/tmp}/consumer-c-XXXXXX")"
  export XDG_RUNTIME_DIR="$run"
  "$work/c_server" >"$run/server.out" 2>&1 &
  local server=$!
  trap 'kill -KILL '"$server"' 2>/dev/null || true; rm -rf '"$run" EXIT
  until grep -q '^ready' "$run/server.out"; do
    kill -0 "$server" 2>/dev/null || { cat "$run/server.out" >&2; fail "the server ended early"; }
    sleep 0.1
  done
  "$work/c_client" >"$run/client.out" 2>&1 || { cat "$run/client.out" >&2; fail "client failed"; }
  kill -TERM "$server"
  wait "$server" || fail "the server exited with status $?"
  cat "$run/server.out" "$run/client.out"
  grep -q '^client: Report(3000) answered 1$' "$run/client.out" || fail "no answer in the client"
  grep -q '^server: stopped after 1 report(s)$' "$run/server.out" || fail "no report in the server"
}

case "$mode" in
  package)
    configure -DCMAKE_PREFIX_PATH="$where"
    cmake --build "$work"
    run_server_and_client ;;
  pkg-config)
    PKG_CONFIG_PATH="$where/lib/pkgconfig" configure -DCONSUMER_WITH=pkg-config
    cmake --build "$work"
    run_server_and_client ;;
  windows)
    configure -DCMAKE_TOOLCHAIN_FILE="$1" -DCMAKE_PREFIX_PATH="$where" \
      "-DCMAKE_EXE_LINKER_FLAGS=-static-libgcc"
    cmake --build "$work"
    # No server runs: the client's failure comes back as a status, through the DLL.
    status=0
    "$root/scripts/wine/wine-run.sh" "$work/c_client.exe" >"$work/run.out" 2>&1 || status=$?
    tr -d '\r' <"$work/run.out" >"$work/run.txt"
    cat "$work/run.txt"
    [[ $status -eq 1 ]] || fail "c_client.exe exited with $status, not 1"
    grep -q 'client: connect failed: no server could be reached (1)' "$work/run.txt" \
      || fail "no status line from c_client.exe" ;;
  *)
    fail "unknown mode $mode" ;;
esac
