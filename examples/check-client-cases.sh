#!/usr/bin/env bash
# The example client in the two cases a user must see told apart (the docs' troubleshooting
# page runs the same commands):
#
#   check-client-cases.sh lost-connection SERVER CLIENT
#       its server dies during get(): the client says the connection was lost, not that the
#       server gave no error server, and exits 3
#   check-client-cases.sh version-mismatch SERVER_MISMATCH CLIENT
#       a server of another interface version: the client's calls succeed, and the mismatch
#       is a fatal report on its stderr
set -euo pipefail
mode=$1 server=$2 client=$3
work="$(mktemp -d)"
chmod 700 "$work"
trap 'kill -9 "${server_pid:-}" "${client_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
export ZOLV2_ENDPOINT="$work/endpoint.sock"

# Waits (at most 30 s) for a line matching $2 in the file $1.
wait_for() {
  for _ in $(seq 300); do
    grep -q "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "FAIL: no \"$2\" in $1:" >&2
  cat "$1" >&2
  return 1
}

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

if [ "$mode" = version-mismatch ]; then
  "$server" --quiet >"$work/server.out" 2>&1 &
  server_pid=$!
  wait_for "$work/server.out" "^ready"
  "$client" >"$work/client.out" 2>"$work/client.err" || fail "the client failed: $(cat "$work/client.err")"
  cat "$work/client.out" "$work/client.err"
  grep -q "Server version differs from client version (18.0.1 != 18.0.0)" "$work/client.err" ||
    fail "no mismatch report"
  grep -qx "client: Report(3000) answered 1" "$work/client.out" || fail "the call did not succeed"
  echo "mismatch reported"
  exit 0
fi

"$server" --delay-get-ms 60000 >"$work/server.out" 2>&1 &
server_pid=$!
wait_for "$work/server.out" "^ready"
"$client" >"$work/client.out" 2>&1 &
client_pid=$!
wait_for "$work/server.out" "get() started"
kill -9 "$server_pid"
status=0
wait "$client_pid" || status=$?
cat "$work/client.out"
grep -qx "client: the connection to the server was lost during get()" "$work/client.out" ||
  fail "the client did not say the connection was lost"
[ "$status" = 3 ] || fail "exit status $status, not 3"
echo "lost connection told"
