#!/usr/bin/env bash
# The demo: builds the example programs (demo preset), runs a server and a client in one
# process, then a server program and client programs in separate processes over the local
# socket runtime, and stops the server. Tracing is on (WIB_TRACE_LEVEL=2, unless set): the
# trace lines of the entry points go to stderr.
#
#   scripts/demo.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
export WIB_TRACE_LEVEL="${WIB_TRACE_LEVEL:-2}"

# What the examples need, from Debian if missing (no GoogleTest: the demo preset builds no
# tests).
source "$root/scripts/install-packages.sh"
install_missing cmake ninja-build g++

echo "== building the examples (preset demo)"
cmake --preset demo >/dev/null
cmake --build --preset demo -j "${TAVK_JOBS:-$(nproc)}"
bin="$root/build/demo/bin"

echo
echo "== 1. server and client in one process (examples/inprocess_demo.cc)"
"$bin/inprocess_demo"

echo
echo "== 2. server and client in separate processes (examples/server.cc, examples/client.cc)"
# A runtime directory of the demo's own: the server's socket lives there.
rundir="$(mktemp -d "${TMPDIR:-/tmp}/tavk-demo-XXXXXX")"
export XDG_RUNTIME_DIR="$rundir"
server_pid=""
cleanup() {
  if [[ -n "$server_pid" ]] && kill -0 "$server_pid" 2>/dev/null; then kill -KILL "$server_pid"; fi
  rm -rf "$rundir"
}
trap cleanup EXIT

# The server's stdout comes through a FIFO that stays open here, so its lines can be read
# as they come (and the server never writes to a closed pipe).
mkfifo "$rundir/server.out"
"$bin/server" >"$rundir/server.out" 2>&1 &
server_pid=$!
exec 3<"$rundir/server.out"

ready=0
deadline=$((SECONDS + 10))
while ((SECONDS < deadline)) && IFS= read -r -t $((deadline - SECONDS)) line <&3; do
  echo "[server] $line"
  if [[ "$line" == ready* ]]; then ready=1; break; fi
done
if ((!ready)); then
  echo "demo: the server did not get ready within 10 s" >&2
  exit 1
fi

# The lines the server has written by now. A report is printed before its answer goes back,
# so once a client is done, the server's lines about it are here.
show_server_lines() {
  while read -r -t 0 <&3; do
    IFS= read -r line <&3 || break
    echo "[server] $line"
  done
}

echo "-- client: connect, get(), one report"
"$bin/client" 2>&1 | sed 's/^/[client] /'
show_server_lines
echo "-- client: 4 threads on one connection, 5 calls each"
"$bin/client" --threads 4 --calls 5 2>&1 | sed 's/^/[client] /'
show_server_lines

echo "-- stopping the server (SIGTERM)"
kill -TERM "$server_pid"
status=0
wait "$server_pid" || status=$?
server_pid=""
# Whatever else the server wrote: its error server's reports and its clean unregistration.
while IFS= read -r line <&3; do echo "[server] $line"; done
exec 3<&-
echo "server exited with status $status"

echo
if ((status == 0)); then
  echo "== demo done: in-process and cross-process calls worked, the server stopped cleanly"
else
  echo "== demo failed: the server exited with status $status" >&2
  exit 1
fi
