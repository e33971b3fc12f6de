#!/usr/bin/env bash
# The shared-memory lane's CPU under Wine, against the socket path (docs/performance.md, "A
# shared-memory lane: wired", "Under Wine"): the example server and client, cross-built in
# build/windows-bench (Release) and run in its Wine prefix, with ZOLV2_SHM_LANES=1 and =0 in
# alternated rounds.
#
#   scripts/wine/lane-cpu.sh [ROUNDS] [LANE_CALLS] [SOCKET_CALLS] [IDLE_S]
#
# For each round and path: the server on CPU S, then one client thread making CALLS get() and
# Report() back to back on CPU C (TAVK_LANE_CPU_CPUS="S C", default the last two CPUs); the
# CPU time of the client's process (its rusage) and of the server's (from /proc, before and
# after) over the calls it made. The Wine server's own CPU is not in either: it serves every
# process of the prefix, and only the socket path asks it for anything per call. Then, lanes
# on, a client that holds its references (`client --hold`) after 100 calls: the context
# switches of every thread of both processes over IDLE_S seconds of quiet.
set -euo pipefail

# shellcheck source=bench-build.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench-build.sh"
rounds="${1:-2}"
lane_calls="${2:-100000}"
socket_calls="${3:-3000}"
idle_s="${4:-60}"
bench_build tavkscannererror_server tavkscannererror_client >/dev/null
# shellcheck source=wine-env.sh
source "$root/scripts/wine/wine-env.sh" "$build"
wine_prefix_init
wine_session_start
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; wine_session_stop' EXIT
endpoint="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/zolv2/TAVKSCANNERERROR.endpoint"
cpus=$(nproc)
read -r server_cpu client_cpu <<<"${TAVK_LANE_CPU_CPUS:-$((cpus - 2)) $((cpus - 1))}"
ticks=$(getconf CLK_TCK)

# The Linux process of the newest Windows program whose command line has $1.
process_of() {
  for _ in $(seq 100); do
    local pid
    pid="$(pgrep -n -f "$1" || true)"
    [[ -n "$pid" ]] && { echo "$pid"; return 0; }
    sleep 0.05
  done
  return 1
}
# User + system CPU of process $1 so far, in seconds.
cpu_of() { awk -v t="$ticks" '{ printf "%.3f", ($14 + $15) / t }' "/proc/$1/stat"; }
# Context switches of each thread of process $1 so far: "TID COUNT" lines.
switches_of() {
  for status in /proc/"$1"/task/*/status; do
    awk -v t="$(basename "$(dirname "$status")")" \
      '/^(non)?voluntary_ctxt_switches/ { n += $2 } END { print t, n + 0 }' "$status" 2>/dev/null
  done
}
# The switches between two such lists ($1 before, $2 after) of the threads alive at the end,
# and how many threads of the first list had ended.
switches_between() {
  awk 'NR == FNR { before[$1] = $2; next }
       { n += $2 - ($1 in before ? before[$1] : 0); alive[$1] = 1 }
       END { for (t in before) if (!(t in alive)) gone++; printf "%d (%d threads ended)", n, gone }' \
    <(echo "$1") <(echo "$2")
}

start_server() {
  rm -f "$endpoint"
  ZOLV2_SHM_LANES="$1" taskset -c "$server_cpu" wine "$build/bin/server.exe" --quiet \
    >/dev/null 2>&1 &
  pids=($!)
  for _ in $(seq 200); do
    [[ -s "$endpoint" ]] && break
    sleep 0.05
  done
  server="$(process_of 'server.exe --quiet')"
}
stop_server() {
  kill "${pids[@]}" 2>/dev/null || true
  wait "${pids[@]}" 2>/dev/null || true
  pids=()
}

echo "| Round | Path | Calls (get and Report) | Wall | Client CPU a call | Server CPU a call | Load |"
echo "|---|---|---|---|---|---|---|"
for ((round = 1; round <= rounds; round++)); do
  order=(1 0)
  ((round % 2 == 0)) && order=(0 1)
  for lanes in "${order[@]}"; do
    calls=$socket_calls
    ((lanes == 1)) && calls=$lane_calls
    start_server "$lanes"
    before="$(cpu_of "$server")"
    ZOLV2_SHM_LANES="$lanes" taskset -c "$client_cpu" /usr/bin/time -o "$build/lane-cpu.time" \
      -f '%e %U %S' wine "$build/bin/client.exe" --calls "$calls" >/dev/null 2>&1
    out="$(tail -1 "$build/lane-cpu.time")"
    after="$(cpu_of "$server")"
    stop_server
    read -r wall user sys <<<"$out"
    path=socket
    ((lanes == 1)) && path=lane
    awk -v r="$round" -v p="$path" -v c="$calls" -v w="$wall" -v u="$user" -v s="$sys" \
      -v b="$before" -v a="$after" -v l="$(cut -d' ' -f1-3 /proc/loadavg)" 'BEGIN {
        n = 2 * c
        printf "| %d | %s | %d | %.2f s | %.2f µs | %.2f µs | %s |\n", r, p, n, w,
          (u + s) * 1e6 / n, (a - b) * 1e6 / n, l }'
  done
done

echo
echo "Idle, lanes on: a client that made 100 calls and holds its references, $idle_s s of quiet"
start_server 1
ZOLV2_SHM_LANES=1 taskset -c "$client_cpu" wine "$build/bin/client.exe" --calls 100 --hold \
  >"$build/lane-cpu.hold" 2>/dev/null &
pids+=($!)
for _ in $(seq 200); do
  grep -q holding "$build/lane-cpu.hold" 2>/dev/null && break
  sleep 0.05
done
client="$(process_of 'client.exe --calls 100 --hold')"
server_before="$(switches_of "$server")"
client_before="$(switches_of "$client")"
sleep "$idle_s"
echo "context switches over $idle_s s: server" \
  "$(switches_between "$server_before" "$(switches_of "$server")"), client" \
  "$(switches_between "$client_before" "$(switches_of "$client")")"
stop_server
