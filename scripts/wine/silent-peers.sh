#!/usr/bin/env bash
# How long a fresh client takes under Wine while silent loopback connections (no token, not a
# byte) are open to the example server: the server and the client are the Windows programs of
# build/windows-i686 (scripts/test-windows.sh builds them), the silent peers are opened by this
# shell. Each round opens N fresh silent peers, runs one client (Connect, get, Report) and
# closes the peers; rounds alternate with and without them. Prints every time and the medians.
#
#   scripts/wine/silent-peers.sh [N] [ROUNDS]     (defaults 20 and 9)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${TAVK_WINDOWS_BUILD_DIR:-$root/build/windows-i686}"
peers="${1:-20}"
rounds="${2:-9}"
[[ -f "$build/bin/server.exe" && -f "$build/bin/client.exe" ]] || {
    echo "silent-peers: $build is not built (scripts/test-windows.sh builds it)" >&2
    exit 2
}
# shellcheck source=wine-env.sh
source "$root/scripts/wine/wine-env.sh" "$build"
wine_prefix_init
wine_session_start
endpoint="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/zolv2/TAVKSCANNERERROR.endpoint"
rm -f "$endpoint"

wine "$build/bin/server.exe" --quiet >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; wine_session_stop' EXIT
for ((i = 0; i < 200; i++)); do
    [[ -s "$endpoint" ]] && break
    sleep 0.05
done
[[ -s "$endpoint" ]] || { echo "silent-peers: the server published no endpoint" >&2; exit 1; }
port="$(cut -d' ' -f1 "$endpoint")"

# One client run, timed in milliseconds; fails the script when the client fails.
timed_client() {
    local start end
    start=$(date +%s%N)
    wine "$build/bin/client.exe" >/dev/null 2>&1 || { echo "silent-peers: the client failed" >&2; exit 1; }
    end=$(date +%s%N)
    echo $(((end - start) / 1000000))
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

timed_client >/dev/null  # the first run of a program under Wine loads more than the others
with=() without=()
for ((round = 0; round < rounds; round++)); do
    without+=("$(timed_client)")
    fds=()
    for ((i = 0; i < peers; i++)); do
        exec {fd}<>"/dev/tcp/127.0.0.1/$port"
        fds+=("$fd")
    done
    with+=("$(timed_client)")
    for fd in "${fds[@]}"; do exec {fd}>&-; done
done
echo "client alone:                 ${without[*]} ms; median $(printf '%s\n' "${without[@]}" | median) ms"
echo "client beside $peers silent peers: ${with[*]} ms; median $(printf '%s\n' "${with[@]}" | median) ms"
