#!/usr/bin/env bash
# The Windows benchmarks under 32-bit Wine, cross-built in build/windows-bench and run in a
# Wine prefix of their own (a run of the suite stops the suite's Wine server as it ends). The
# packages come from scripts/test-windows.sh.
#
#   scripts/wine/bench.sh readiness [ROUNDS]   select(), WSAPoll and a completion port beside
#                                              idle connections (bench/readiness_win_bench.cc)
#   scripts/wine/bench.sh get [ROUNDS] [PAIRS] get() of the example server against a raw
#                                              loopback ping-pong (bench/get_win_bench.cc), in
#                                              PAIRS (default 2) of rounds: server, echo peer
#                                              and client pinned to separate cores, then all to
#                                              one core (the Wine server is not pinned);
#                                              ZOLV2_SHM_LANES=1 puts get() on the lane, and
#                                              TAVK_GET_BENCH_CPUS="S E C" picks the CPUs
#   scripts/wine/bench.sh shm [ROUNDS] [ITERATIONS] [CPU_A CPU_B]
#                                              the lane's rings in a section, spinning, against
#                                              a blocking loopback ping-pong, across two
#                                              processes on two CPUs (bench/shm_pingpong_win.cc)
set -euo pipefail

# shellcheck source=bench-build.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench-build.sh"
what="${1:-}"
shift || true
case "$what" in
    readiness) targets=(readiness_win_bench) ;;
    get) targets=(get_win_bench tavkscannererror_server) ;;
    shm) targets=(shm_pingpong_win) ;;
    *) sed -n '2,18p' "$0" >&2; exit 2 ;;
esac
bench_build "${targets[@]}"
# shellcheck source=wine-env.sh
source "$root/scripts/wine/wine-env.sh" "$build"
wine_prefix_init

if [[ "$what" == readiness ]]; then
    "$root/scripts/wine/wine-run.sh" "$build/bin/readiness_win_bench.exe" "$@"
    exit
fi
if [[ "$what" == shm ]]; then
    "$root/scripts/wine/wine-run.sh" "$build/bin/shm_pingpong_win.exe" "$@"
    exit
fi

rounds="${1:-1000}"
pairs="${2:-2}"
wine_session_start
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; wine_session_stop' EXIT
endpoint="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/zolv2/TAVKSCANNERERROR.endpoint"
ports="$build/get-bench.port"
cpus=$(nproc)
for ((pair = 0; pair < pairs; pair++)); do
    for placement in separate one; do
        # TAVK_GET_BENCH_CPUS="SERVER ECHO CLIENT" keeps the rounds off CPUs others use.
        read -r server_cpu echo_cpu client_cpu <<<"${TAVK_GET_BENCH_CPUS:-$((cpus - 3)) $((cpus - 2)) $((cpus - 1))}"
        if [[ "$placement" == one ]]; then
            server_cpu=$client_cpu echo_cpu=$client_cpu
        fi
        rm -f "$endpoint" "$ports"
        taskset -c "$server_cpu" wine "$build/bin/server.exe" --quiet >/dev/null 2>&1 &
        pids=($!)
        taskset -c "$echo_cpu" wine "$build/bin/get_win_bench.exe" echo >"$ports" 2>/dev/null &
        pids+=($!)
        for ((i = 0; i < 200; i++)); do
            [[ -s "$endpoint" && -s "$ports" ]] && break
            sleep 0.05
        done
        port="$(tr -d '\r\n' <"$ports")"
        echo "== round $((pair + 1)), $placement core(s): server $server_cpu, echo $echo_cpu, client $client_cpu"
        taskset -c "$client_cpu" wine "$build/bin/get_win_bench.exe" "$port" "$rounds"
        kill "${pids[@]}" 2>/dev/null || true
        wait "${pids[@]}" 2>/dev/null || true
        pids=()
    done
done
