#!/usr/bin/env bash
# Follows the README as a new user does, from a clean clone of the committed tree: the Quick
# start (release build, install into "$HOME/opt/tavkscannererror", with HOME a fresh folder),
# the README's C++ program (examples/consumer) in one process and as a server, and the README's
# Python program (examples/python/client.py) against that C++ server. With
# TAVK_README_SYSTEM_PACKAGES=1 (and root), also the "Packages" road: builds the .deb files,
# installs them with apt as the README says, runs both programs against /usr, removes them
# (nothing may stay listed) and purges them, whatever happened. Prints the time it took.
#
#   scripts/readme-check.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CMAKE_BUILD_PARALLEL_LEVEL="${TAVK_JOBS:-$(nproc)}"
t0=$SECONDS
work="$(mktemp -d)"
server_pid=""
system_packages="${TAVK_README_SYSTEM_PACKAGES:-0}"
cleanup() {
  if [[ -n "$server_pid" ]]; then kill "$server_pid" 2>/dev/null || true; fi
  if [[ "$system_packages" == 1 ]]; then
    dpkg -P libtavkscannererror-dev libtavkscannererror18 >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The lines $2... must be in file $1, in that order, each whole.
expect_lines() {
  local file=$1
  shift
  local expected actual
  expected="$(printf '%s\n' "$@")"
  actual="$(grep -Fx -f <(printf '%s\n' "$@") "$file" || true)"
  [[ "$actual" == "$expected" ]] || { cat "$file" >&2; fail "expected in $file: $expected"; }
}

# Starts `consumer server` (the binary $1) with its stdin a pipe this script holds open (fd 7);
# stop_server closes it, which ends the server.
start_server() {
  mkfifo "$work/server.in"
  "$1" server <"$work/server.in" >"$work/server.out" 2>&1 &
  server_pid=$!
  exec 7>"$work/server.in"
  for _ in $(seq 300); do
    grep -q '^server: ready$' "$work/server.out" && return 0
    sleep 0.1
  done
  cat "$work/server.out" >&2
  fail "the consumer server did not get ready"
}

stop_server() {
  exec 7>&-
  wait "$server_pid" || fail "the consumer server failed: $(cat "$work/server.out")"
  server_pid=""
  rm -f "$work/server.in"
}

# The README's two programs against each other: the C++ one in one process, then as a
# server with the C++ client and the Python client. $1: the consumer binary; the Python
# module comes from PYTHONPATH or the system's folder.
run_programs() {
  local consumer=$1
  "$consumer" inprocess >"$work/inprocess.out" 2>&1 || fail "consumer inprocess failed"
  expect_lines "$work/inprocess.out" "server: error 4711: paper jam" \
    "client: the server has taken 1 report(s)"
  start_server "$consumer"
  "$consumer" client >"$work/client.out" 2>&1 || fail "consumer client failed"
  python3 examples/python/client.py >"$work/python.out" 2>&1 ||
    { cat "$work/python.out" >&2; fail "the Python program failed"; }
  stop_server
  expect_lines "$work/client.out" "client: the server has taken 1 report(s)"
  expect_lines "$work/python.out" "client: the server has taken 2 report(s)"
  expect_lines "$work/server.out" "server: error 4711: paper jam" "server: error 4711: paper jam"
  echo "the C++ program and the Python program work against the C++ server"
}

echo "== a clean clone"
git clone -q "$root" "$work/tavkscannererror"
cd "$work/tavkscannererror"
export HOME="$work/home"
mkdir -p "$HOME"
# Each process of this run has a runtime folder of its own, away from any other server.
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"

echo "== Quick start"
cmake --preset release && cmake --build --preset release
cmake --install build/release --prefix "$HOME/opt/tavkscannererror"
cmake -S examples/consumer -B build/consumer -DCMAKE_PREFIX_PATH="$HOME/opt/tavkscannererror"
cmake --build build/consumer
PYTHONPATH="$HOME/opt/tavkscannererror/lib/python3/dist-packages" run_programs \
  build/consumer/consumer

if [[ "$system_packages" == 1 ]]; then
  echo "== Packages, installed into the system"
  [[ "$(id -u)" == 0 ]] || fail "TAVK_README_SYSTEM_PACKAGES=1 needs root"
  cmake --preset package && cmake --build --preset package && cpack --preset package
  apt-get install -y -q ./build/package/packages/*.deb >/dev/null
  cmake -S examples/consumer -B build/consumer-system
  cmake --build build/consumer-system
  run_programs build/consumer-system/consumer
  dpkg -r libtavkscannererror-dev libtavkscannererror18 >/dev/null
  left="$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' 'libtavkscannererror*' 2>/dev/null |
    grep -v '^un' || true)"
  [[ -z "$left" ]] || fail "dpkg -r leaves: $left"
  echo "removed: nothing stays listed"
fi

echo "== the README followed in $((SECONDS - t0)) s"
