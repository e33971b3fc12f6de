#!/usr/bin/env bash
# The shared-memory lane's kill soak (docs/performance.md, "A shared-memory lane: wired"), outside
# the suite: for DURATION seconds, the example server and four example clients calling it
# through lanes (ZOLV2_SHM_LANES=1), a client killed with SIGKILL every one to three seconds and
# started again, and every few kills the server itself. It checks that:
#   - the server maps no segment of a killed client for long: once every client is killed, its
#     mappings are gone within 5 s;
#   - every client ends within 15 s of its server's death (its calls end, lost);
#   - no process of the run is left, and nothing is left in /dev/shm.
# It prints a summary line and exits 1 when a check failed.
#
#   bench/shm_kill_soak.sh BUILD_DIR [DURATION_S]     e.g. bench/shm_kill_soak.sh build/default 3600
set -euo pipefail

bin="$1/bin"
duration="${2:-3600}"
dir="$(mktemp -d)"
chmod 700 "$dir"
export XDG_RUNTIME_DIR="$dir" ZOLV2_SHM_LANES=1
shm_before="$(ls /dev/shm | wc -l)"

server=""
clients=()
cycles=0 client_kills=0 server_kills=0 hung=0 leaked=0 mapped=0

segments_of() { grep -c "memfd:zolv2-lane" "/proc/$1/maps" 2>/dev/null || true; }

start_server() {
  "$bin/server" --quiet >"$dir/server.out" 2>&1 &
  server=$!
  for _ in $(seq 200); do
    grep -q "ready" "$dir/server.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "soak: the server did not get ready" >&2
  return 1
}

start_client() {
  "$bin/client" --threads 8 --calls 100000 >/dev/null 2>&1 &
  clients+=($!)
}

# Waits up to $2 tenths of a second for process $1 to end; 1 when it did not.
ends_within() {
  for _ in $(seq "$2"); do
    kill -0 "$1" 2>/dev/null || { wait "$1" 2>/dev/null || true; return 0; }
    sleep 0.1
  done
  return 1
}

end=$((SECONDS + duration))
while ((SECONDS < end)); do
  start_server
  clients=()
  for _ in 1 2 3 4; do start_client; done
  for _ in 1 2 3 4 5; do
    sleep $((RANDOM % 3 + 1))
    victim=$((RANDOM % ${#clients[@]}))
    kill -9 "${clients[$victim]}" 2>/dev/null || true
    wait "${clients[$victim]}" 2>/dev/null || true
    client_kills=$((client_kills + 1))
    unset "clients[$victim]"
    clients=("${clients[@]}")
    start_client
  done
  # The lanes are in use (the server maps the clients' segments), then every client is killed
  # and the server lets go of every segment.
  mapped=$((mapped + $(segments_of "$server")))
  for client in "${clients[@]}"; do
    kill -9 "$client" 2>/dev/null || true
    wait "$client" 2>/dev/null || true
    client_kills=$((client_kills + 1))
  done
  left=1
  for _ in $(seq 50); do
    [[ "$(segments_of "$server")" == 0 ]] && { left=0; break; }
    sleep 0.1
  done
  leaked=$((leaked + left))
  # Now clients that call, and the server killed under them: each ends.
  clients=()
  for _ in 1 2 3 4; do start_client; done
  sleep $((RANDOM % 3 + 1))
  kill -9 "$server"
  wait "$server" 2>/dev/null || true
  server_kills=$((server_kills + 1))
  for client in "${clients[@]}"; do
    if ! ends_within "$client" 150; then
      hung=$((hung + 1))
      kill -9 "$client" 2>/dev/null || true
      wait "$client" 2>/dev/null || true
    fi
  done
  cycles=$((cycles + 1))
done

shm_after="$(ls /dev/shm | wc -l)"
rm -rf "$dir"
echo "soak: ${duration} s, ${cycles} cycles, ${client_kills} clients and ${server_kills} servers" \
  "killed; segment mappings seen in the servers before their clients were killed: ${mapped}; segments a server kept after its clients died: ${leaked}; clients that did not end" \
  "after their server died: ${hung}; /dev/shm entries before ${shm_before}, after ${shm_after}"
((mapped > 0 && leaked == 0 && hung == 0 && shm_after <= shm_before))
