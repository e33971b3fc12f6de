#!/usr/bin/env bash
# The figures of the client's liveness in docs/performance.md, measured with the example server
# and client (and tavk_bench) of a build made beforehand: this script builds nothing.
#
#   scripts/liveness-figures.sh detect BUILD [ROUNDS]    SIGSTOP the server while a get() waits;
#                                                        seconds until the client's call returns
#   scripts/liveness-figures.sh wine-detect WINBUILD [ROUNDS]   the same under 32-bit Wine
#   scripts/liveness-figures.sh ratio BUILD [RUNS]       tavk_bench's get() / floor, one thread
#   scripts/liveness-figures.sh short BUILD [CALLS]      50 ms calls: their median, pings sent
#   scripts/liveness-figures.sh waits BUILD [RUNS]       one call of 0.5, 1, 3 and 10 s: pings,
#                                                        syscalls, context switches
#   scripts/liveness-figures.sh reports BUILD [THREADS]  stderr lines per second of a client
#                                                        calling on after its server was killed
#   scripts/liveness-figures.sh deadline BUILD [D...]    ZOLV2_CALL_DEADLINE_MS=D (default 100
#                                                        1500 4000): the example client and the
#                                                        C client, SIGSTOP of the server as their
#                                                        get() begins; ms from the call's start
#                                                        until the client process has exited
#   scripts/liveness-figures.sh wine-deadline WINBUILD [D...]   the same under 32-bit Wine
#
# detect stops the server STOP_AFTER seconds after its get() began (a list, taken in turn). The
# default, "2.1 2.35 2.6 2.85", puts the stops at every point between two pings: the example
# client's get() follows Connect's request at once, which the liveness thread has just seen, so
# its first ping goes out 2 s into the get() (1 s for a call on a connection it no longer looks
# at). With
# STOP_AFTER="1.1 1.35 1.6 1.85" or 0.5 the stop comes before that, and the join of the
# socket for pings goes unanswered instead.
#
# BUILD, a Linux build with the benchmarks:
#   cmake -S . -B BUILD -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVKSCANNERERROR_BUILD_BENCH=ON \
#     -DTAVKSCANNERERROR_BUILD_TESTS=OFF
#   cmake --build BUILD --target tavk_bench tavkscannererror_server tavkscannererror_client
# WINBUILD, the i686 MinGW build (packages: scripts/test-windows.sh):
#   cmake -S . -B WINBUILD -G Ninja -DCMAKE_BUILD_TYPE=Release \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-i686.cmake \
#     -DTAVKSCANNERERROR_BUILD_TESTS=OFF
#   cmake --build WINBUILD --target tavkscannererror_server tavkscannererror_client
# short and waits need strace and perf (Debian: strace, linux-perf).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
mode="${1:-}"
build="${2:-}"
if [[ -z "$mode" || -z "$build" ]]; then
    sed -n '2,37p' "$0" >&2
    exit 2
fi
build="$(cd "$build" && pwd)"
bin="$build/bin"

run="$(mktemp -d "${TMPDIR:-/tmp}/tavk-liveness-XXXXXX")"
server_pid=""
stop_server() {
    if [[ -n "$server_pid" ]]; then
        kill -KILL "$server_pid" 2>/dev/null || true  # KILL: it may be stopped
        wait "$server_pid" 2>/dev/null || true
    fi
    server_pid=""
}
cleanup() {
    stop_server
    rm -rf "$run"
    if [[ "$mode" == wine-* ]]; then wine_session_stop; fi
}
trap cleanup EXIT

# A server of the run's own at a private endpoint. $server stays a command list so that Wine
# can come in front of it.
server=("$bin/server")
client=("$bin/client")
c_client=("$bin/c_client")
export ZOLV2_ENDPOINT="$run/endpoint"
start_server() {
    : >"$run/server.out"
    "${server[@]}" --quiet "$@" >"$run/server.out" 2>&1 &
    server_pid=$!
    wait_line "$run/server.out" ready 20
    # The pid stopped must be the server's own process (under Wine: server.exe, not a launcher).
    if [[ "$(cat "/proc/$server_pid/comm")" != "$(basename "${server[-1]}")" ]]; then
        echo "liveness-figures: pid $server_pid is not the server:" \
            "$(cat "/proc/$server_pid/comm")" >&2
        exit 1
    fi
}

# Waits until FILE has a line starting with TEXT, at most SECS seconds.
wait_line() {
    local file="$1" text="$2" i
    for ((i = 0; i < $3 * 100; i++)); do
        grep -q "^$text" "$file" && return 0
        sleep 0.01
    done
    echo "liveness-figures: no \"$text\" in $file within $3 s" >&2
    cat "$file" >&2
    exit 1
}

# Prints "median M (MIN to MAX), N values" of the numbers on stdin, in printf's FORMAT.
summary() {
    sort -g | awk -v f="${1:-%.3f}" '{ v[NR] = $1 } END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "median " f " (" f " to " f "), %d values\n", m, v[1], v[NR], NR }'
}

# Prefixes each line with the time it came, in seconds.
stamp() {
    local line
    while IFS= read -r line; do printf '%s %s\n' "$EPOCHREALTIME" "$line"; done
}

detect() {
    local rounds="${1:-8}" r offset t0 t1 rc how
    local offsets
    read -r -a offsets <<<"${STOP_AFTER:-2.1 2.35 2.6 2.85}"
    : >"$run/times"
    for ((r = 0; r < rounds; r++)); do
        offset="${offsets[r % ${#offsets[@]}]}"
        start_server --delay-get-ms 600000
        # A client that never returns is cut off, and its round shows exit 124.
        timeout 60 "${client[@]}" >"$run/client.out" 2>"$run/client.err" &
        local client_pid=$!
        wait_line "$run/server.out" "server: get() started" 30
        sleep "$offset"
        t0=$EPOCHREALTIME
        kill -STOP "$server_pid"
        rc=0
        wait "$client_pid" || rc=$?
        t1=$EPOCHREALTIME
        how="$(grep -o 'answered no ping within [0-9]* ms\|did not take the socket for pings' \
            "$run/client.err" | head -1 || true)"
        awk -v a="$t0" -v b="$t1" -v r="$((r + 1))" -v o="$offset" -v rc="$rc" -v h="$how" \
            'BEGIN { printf "round %d: stopped %.2f s into the call,", r, o
                     printf " returned after %.3f s", b - a
                     printf " (exit %d: %s)\n", rc, h }'
        awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f\n", b - a }' >>"$run/times"
        stop_server
    done
    echo "seconds from the stop until the call returned: $(summary <"$run/times")"
}

# For each deadline, each client once: the server stopped as soon as it prints that its get()
# began (the call is then some milliseconds old: "started" is the server's line, read here a
# moment later), and the time from that line until the client has exited, its process exit
# included. The example client catches the DeadlineError and drops its proxies in the scope.
deadline() {
    local d name t0 t1 rc
    (($# > 0)) || set -- 100 1500 4000
    for d in "$@"; do
        for name in client c_client; do
            local program=("${client[@]}")
            [[ "$name" == client ]] || program=("${c_client[@]}")
            start_server --delay-get-ms 600000
            ZOLV2_CALL_DEADLINE_MS="$d" timeout 60 "${program[@]}" \
                >"$run/client.out" 2>"$run/client.err" &
            local client_pid=$!
            wait_line "$run/server.out" "server: get() started" 30
            t0=$EPOCHREALTIME
            kill -STOP "$server_pid"
            rc=0
            wait "$client_pid" || rc=$?
            t1=$EPOCHREALTIME
            awk -v a="$t0" -v b="$t1" -v d="$d" -v n="$name" -v rc="$rc" \
                'BEGIN { printf "%-8s D = %5d ms: exited %d after %.1f ms (D + %.1f)\n",
                         n, d, rc, (b - a) * 1000, (b - a) * 1000 - d }'
            stop_server
        done
    done
}

ratio() {
    local runs="${1:-5}" r
    # The program takes its own filters for its phases, so it runs whole; the row read is the
    # one thread's interleaved get() and floor. It makes its own runtime directory, which an
    # endpoint in the environment would override.
    for ((r = 1; r <= runs; r++)); do
        echo "run $r, load $(cut -d' ' -f1-3 /proc/loadavg):"
        env -u ZOLV2_ENDPOINT "$bin/tavk_bench" 2>/dev/null |
            grep -E '^BM_GetOverFloor/real_time/threads:1 ' |
            awk '{ printf "  floor %s us, get() %s us, ratio %s\n", $(NF-2), $(NF-1), $NF }' |
            tee -a "$run/ratios"
    done
    awk '{ print $NF }' "$run/ratios" | { printf 'ratio: '; summary; }
}

# A ping frame on the wire: the magic "ZOL2" and kind 10, as strace -xx shows the header.
ping_header='\\x5a\\x4f\\x4c\\x32\\x0a\\x00\\x00\\x00'

short() {
    local calls="${1:-40}" c
    start_server --delay-get-ms 50
    # Each call on a client of its own, uninstrumented: from "connected" to the get()'s answer.
    : >"$run/ms"
    for ((c = 0; c < calls; c++)); do
        "${client[@]}" | stamp >"$run/lines"
        awk '/client: connected/ { a = $1 } /get\(\) gave an error server/ { b = $1 }
             END { printf "%.3f\n", (b - a) * 1000 }' "$run/lines" >>"$run/ms"
    done
    echo "ms of a get() of a 50 ms server, $calls calls, one a client: $(summary <"$run/ms")"
    # All the calls on one client, traced: any ping would be a frame of kind 10, and the
    # socket for pings a second connect.
    strace -f -xx -s 16 -e trace=connect,sendmsg,sendto,write -o "$run/trace" \
        "${client[@]}" --calls "$calls" >"$run/client.out"
    echo "$calls calls on one client, under strace: $(cat "$run/client.out")"
    echo "  connects: $(grep -c 'connect(' "$run/trace"), ping frames sent:" \
        "$(grep -c "$ping_header" "$run/trace" || true)," \
        "sendmsg calls: $(grep -c 'sendmsg(' "$run/trace")"
    stop_server
    # Calls back to back: what the liveness thread adds to each (a request when it no longer looked).
    start_server
    strace -f -c -o "$run/counts" "${client[@]}" --calls 20000 >/dev/null
    perf stat -x, -e context-switches -o "$run/perf" "${client[@]}" --calls 20000 >/dev/null
    awk '$NF == "total" { t = $(NF-2) } $NF == "futex" { f = $4 }
         END { printf "20000 get() and Report() back to back: %.2f syscalls a call,", t / 20000
               printf " %.2f of them futex\n", f / 20000 }' "$run/counts"
    awk -F, '$3 == "context-switches" { printf "  %.2f context switches a call\n", $1 / 20000 }' \
        "$run/perf"
    stop_server
}

waits() {
    local runs="${1:-3}" ms r
    printf '%-8s %-6s %-10s %-10s %s\n' call pings syscalls ctx-sw "(medians of $runs runs each)"
    : >"$run/rows"
    for ms in 500 1000 3000 10000; do
        start_server --delay-get-ms "$ms"
        : >"$run/pings"
        : >"$run/syscalls"
        : >"$run/switches"
        for ((r = 0; r < runs; r++)); do
            strace -f -C -xx -s 16 -o "$run/trace" "${client[@]}" >/dev/null
            grep -c "$ping_header" "$run/trace" >>"$run/pings" || true
            awk '$NF == "total" { print $(NF-2) }' "$run/trace" >>"$run/syscalls"
            perf stat -x, -e context-switches -o "$run/perf" "${client[@]}" >/dev/null
            awk -F, '$3 == "context-switches" { print $1 }' "$run/perf" >>"$run/switches"
        done
        printf '%-8s %-6s %-10s %-10s\n' "${ms} ms" \
            "$(summary %g <"$run/pings" | awk '{ print $2 }')" \
            "$(summary %g <"$run/syscalls" | awk '{ print $2 }')" \
            "$(summary %g <"$run/switches" | awk '{ print $2 }')" | tee -a "$run/rows"
        stop_server
    done
    # Both the 3 s and the 10 s call are past their first ping: their difference is what each
    # second of pinging costs.
    awk '$1 == 3000 { p = $3; s = $4; c = $5 } $1 == 10000 {
         printf "per second of waiting, 10 s call less 3 s call: %.2f pings,", ($3 - p) / 7
         printf " %.1f syscalls,", ($4 - s) / 7
         printf " %.1f context switches\n", ($5 - c) / 7 }' "$run/rows"
}

reports() {
    local threads="${1:-1}" t_kill
    start_server
    "${client[@]}" --threads "$threads" --calls 100000 2>&1 >"$run/client.out" |
        stamp >"$run/stderr" &
    local pipe_pid=$!
    sleep 1
    t_kill=$EPOCHREALTIME
    kill -KILL "$server_pid"
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
    wait "$pipe_pid" || true
    echo "client: $(cat "$run/client.out")"
    awk -v k="$t_kill" '
        { s = int($1 - k); n[s]++; if (s > last) last = s; total++; end = $1 }
        /held back/ { held++; match($0, /[0-9]+ repeated reports held back[a-z ]*/)
                      printf "  %.2f s: %s\n", $1 - k, substr($0, RSTART, RLENGTH) }
        END { printf "stderr lines after the kill: %d over %.2f s,", total, end - k
              printf " %d of them with a held-back count\n", held
              for (s = 0; s <= last; s++) printf "  second %d: %d lines\n", s, n[s] }' "$run/stderr"
}

case "$mode" in
    detect | ratio | short | waits | reports | deadline) "$mode" "${@:3}" ;;
    wine-detect | wine-deadline)
        # shellcheck source=wine/wine-env.sh
        source "$root/scripts/wine/wine-env.sh" "$build"
        wine_prefix_init
        wine_session_start
        # The Windows build's default endpoint: a file of the prefix's user.
        unset ZOLV2_ENDPOINT
        rm -f "$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/zolv2/TAVKSCANNERERROR.endpoint"
        server=(wine "$bin/server.exe")
        client=(wine "$bin/client.exe")
        c_client=(wine "$bin/c_client.exe")
        # Wine passes the environment (a call deadline) on to the programs.
        "${mode#wine-}" "${@:3}"
        ;;
    *) sed -n '2,37p' "$0" >&2; exit 2 ;;
esac
