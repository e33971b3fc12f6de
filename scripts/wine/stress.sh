#!/usr/bin/env bash
# Runs the Windows suite (already built in build/windows-i686) again and again on a few pinned
# cores with busy loops beside it, the way a loaded CI machine runs it, to bring out failures
# that depend on timing (crashes at exit, say). Every round is one ctest run; a failing round
# keeps its log, with the crash reports wine-run.sh wrote into the test output; every round
# counts the programs that died of a signal, by verdict.
#
#   scripts/wine/stress.sh [-r ROUNDS] [-c CPUS] [-j JOBS] [-l LOADERS] [-f] [-- CTEST_ARGS...]
#     -r  ctest runs (default 10)           -c  cores to pin to, taskset list (default 0,1)
#     -j  ctest -j (default 8)              -l  busy loops on those cores (default 4)
#     -f  a fresh Wine prefix for every round (default: one warm prefix for all rounds)
# Exits 0 when every round passed. Logs: build/windows-i686/stress/round-N.log.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build_dir="${TAVK_WINDOWS_BUILD_DIR:-$root/build/windows-i686}"
rounds=10 cpus=0,1 jobs=8 loaders=4 fresh=0
while getopts "r:c:j:l:f" opt; do
    case "$opt" in
        r) rounds="$OPTARG" ;;
        c) cpus="$OPTARG" ;;
        j) jobs="$OPTARG" ;;
        l) loaders="$OPTARG" ;;
        f) fresh=1 ;;
        *) sed -n '2,11p' "$0" >&2; exit 2 ;;
    esac
done
shift $((OPTIND - 1))
[[ "${1:-}" != "--" ]] || shift

[[ -f "$build_dir/CTestTestfile.cmake" ]] || {
    echo "stress: $build_dir is not built (scripts/test-windows.sh builds it)" >&2
    exit 2
}
# shellcheck source=wine-env.sh
source "$root/scripts/wine/wine-env.sh" "$build_dir"
logs="$build_dir/stress"
mkdir -p "$logs"

load_pids=()
stop_load() {
    local pid
    for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    load_pids=()
}
trap 'stop_load; wine_session_stop' EXIT
for ((i = 0; i < loaders; i++)); do
    taskset -c "$cpus" sh -c 'while :; do :; done' &
    load_pids+=($!)
done

failed=0
for ((round = 1; round <= rounds; round++)); do
    if ((fresh)); then
        wine_session_stop
        rm -rf "$WINEPREFIX"
    fi
    # The wineserver and Wine's services share the pinned cores with the tests.
    taskset -c "$cpus" bash -c "source '$root/scripts/wine/wine-env.sh' '$build_dir' &&
        wine_prefix_init && wine_session_start"
    log="$logs/round-$round.log"
    touch "$logs/round-start"
    if taskset -c "$cpus" ctest --test-dir "$build_dir" -j "$jobs" --output-on-failure "$@" \
        >"$log" 2>&1; then
        status=passed
        rm -f "$log"
    else
        status=FAILED
        failed=$((failed + 1))
    fi
    summary="$(grep -E 'tests passed|\*\*\*' "$log" 2>/dev/null | grep -v Skipped | head -5 || true)"
    # wine-run.sh keeps a report beside the core dump of every program that died of a signal.
    crashes="$(find "$build_dir/wine-crashes" -name report.txt -newer "$logs/round-start" \
        -exec sed -n 's/^wine-run: verdict: //p' {} + 2>/dev/null | sort | uniq -c | tr '\n' ' ')"
    echo "stress: round $round/$rounds ($([[ $fresh == 1 ]] && echo fresh || echo warm) prefix):" \
         "$status${summary:+; }$(tr '\n' ' ' <<<"$summary")${crashes:+; crashes (verdicts): $crashes}"
    ((fresh)) && wine_session_stop
done
stop_load
echo "stress: $((rounds - failed)) of $rounds rounds passed; failing rounds' logs in $logs"
((failed == 0))
