#!/usr/bin/env bash
# What one serial get() asks of the Wine server, on each side: the example server and a client
# (`get_win_bench calls N`) under a wineserver that traces every request (`wineserver -d1`).
# The client runs twice, with FEW and then MANY calls; the difference of the two runs, over
# the difference of the counts, is the cost of one call without the start and the end. Prints
# the requests per call of the server's process and of the client's, by request name.
#
#   scripts/wine/count-requests.sh [FEW] [MANY]     (default 200 and 1200)
#
# Builds in build/windows-bench (Release), as scripts/wine/bench.sh does, and uses its prefix;
# the trace is build/windows-bench/wineserver-trace.txt.
set -euo pipefail

# shellcheck source=bench-build.sh
source "$(dirname "${BASH_SOURCE[0]}")/bench-build.sh"
few="${1:-200}"
many="${2:-1200}"
bench_build get_win_bench tavkscannererror_server
# shellcheck source=wine-env.sh
source "$root/scripts/wine/wine-env.sh" "$build"
wine_prefix_init

trace="$build/wineserver-trace.txt"
marks="$build/wineserver-trace.marks"
wine_session_stop
# In the foreground (-f) so that its trace goes to our file; Wine's services start with cmd.
wineserver -f -d1 2>"$trace" </dev/null >/dev/null &
tracer=$!
server=""
trap 'kill $server 2>/dev/null || true; wine_session_stop; wait 2>/dev/null || true' EXIT
for ((i = 0; i < 100; i++)); do
    wine_server_running && break
    sleep 0.05
done
wine cmd.exe /c exit </dev/null >/dev/null 2>&1
endpoint="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/zolv2/TAVKSCANNERERROR.endpoint"
rm -f "$endpoint"
wine "$build/bin/server.exe" --quiet </dev/null >/dev/null 2>&1 &
server=$!
for ((i = 0; i < 200; i++)); do
    [[ -s "$endpoint" ]] && break
    sleep 0.05
done
: >"$marks"
for count in "$few" "$many"; do
    sleep 0.5
    start=$(wc -l <"$trace")
    wine "$build/bin/get_win_bench.exe" calls "$count" </dev/null >/dev/null &
    client=$!
    wait "$client"
    sleep 0.5
    echo "$count $client $start $(wc -l <"$trace")" >>"$marks"
done
kill "$server" 2>/dev/null || true
wait "$server" 2>/dev/null || true
wine_session_stop
wait "$tracer" 2>/dev/null || true
trap - EXIT

python3 - "$trace" "$marks" "$server" <<'EOF'
import collections, re, sys

trace, marks, server_pid = sys.argv[1], sys.argv[2], int(sys.argv[3])
runs = [tuple(int(x) for x in line.split()) for line in open(marks)]
request = re.compile(r'^([0-9a-f]{4}): ([a-z_0-9]+)\((.*)$')
first = re.compile(r'unix_pid=(\d+)')
first_reply = re.compile(r'pid=([0-9a-f]{4}), tid=([0-9a-f]{4})')
new_thread_reply = re.compile(r'tid=([0-9a-f]{4})')
process_of = {}      # Wine thread id -> Unix pid of its process
wine_pid_of = {}     # Wine process id -> Unix pid
pending_first = {}   # thread id -> unix pid asked in init_first_thread
pending_thread = {}  # thread id -> whether its new_thread was for its own process
counts = collections.defaultdict(collections.Counter)  # (unix pid, run or None) -> names
run_at = []
for number, line in enumerate(open(trace, errors='replace'), 1):
    m = request.match(line)
    if not m:
        continue
    tid, name, rest = m.groups()
    if rest.startswith(') = '):  # a reply
        if name == 'init_first_thread' and tid in pending_first:
            r = first_reply.search(rest)
            if r:
                wine_pid_of[r.group(1)] = pending_first[tid]
                process_of[r.group(2)] = pending_first[tid]
        elif name == 'new_thread' and pending_thread.pop(tid, False):
            r = new_thread_reply.search(rest)
            if r and tid in process_of:
                process_of[r.group(1)] = process_of[tid]
        continue
    if name == 'init_first_thread':
        f = first.search(rest)
        if f:
            pending_first[tid] = int(f.group(1))
    elif name == 'new_thread':
        pending_thread[tid] = 'process=ffffffff' in rest
    pid = process_of.get(tid)
    window = next((i for i, (_, _, start, end) in enumerate(runs) if start < number <= end), None)
    counts[(pid, window)][name] += 1

(few, few_client, _, _), (many, many_client, _, _) = runs
calls = many - few

def per_call(a, b, label):
    total = sum(b.values()) - sum(a.values())
    print(f'{label}: {total / calls:.1f} Wine server requests per call')
    names = set(a) | set(b)
    rows = sorted(((b[n] - a[n]) / calls, n) for n in names)
    for value, name in reversed(rows):
        if abs(value) >= 0.05:
            print(f'  {value:5.1f} {name}')

print(f'{calls} calls: a run of {many} less a run of {few}')
per_call(counts[(server_pid, 0)], counts[(server_pid, 1)], 'server')
per_call(counts[(few_client, 0)], counts[(many_client, 1)], 'client')
EOF
