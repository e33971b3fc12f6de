#!/usr/bin/env bash
# The soak: builds tavk_soak and the example server in the Release build with the benchmarks on
# (build/bench) and runs it; it prints markdown tables of the server's threads, memory and
# descriptors (docs/performance.md). Arguments go to tavk_soak, except:
#
#   --server-from TREE  measure the example server of another checkout instead (built into
#                       build/soak-server, Release): before/after figures of a change
#   --with-floor        also run tavk_bench and print its get() over raw socket floor line
#
#   scripts/soak.sh                                   # N = 10000, 100 000 cycles
#   scripts/soak.sh --connections 500 --cycles 20000  # a quick run
#   scripts/soak.sh --only idle --nofile 40000        # descriptors above the hard limit (root)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"
jobs="${TAVK_JOBS:-$(nproc)}"

args=()
server_from=""
with_floor=0
while (($#)); do
  case "$1" in
    --server-from) server_from="$(cd "$2" && pwd)"; shift 2 ;;
    --with-floor) with_floor=1; shift ;;
    *) args+=("$1"); shift ;;
  esac
done

targets=(tavk_soak tavkscannererror_server)
((with_floor)) && targets+=(tavk_bench)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAVKSCANNERERROR_BUILD_BENCH=ON -DTAVKSCANNERERROR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}" -j "$jobs"

if [[ -n "$server_from" ]]; then
  other="$root/build/soak-server"
  cmake -S "$server_from" -B "$other" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTAVKSCANNERERROR_BUILD_TESTS=OFF -DTAVKSCANNERERROR_BUILD_EXAMPLES=ON >/dev/null
  # Trees from before the target prefix call the example server just "server".
  cmake --build "$other" --target tavkscannererror_server -j "$jobs" 2>/dev/null ||
    cmake --build "$other" --target server -j "$jobs"
  args+=(--server "$other/bin/server")
  echo "== server of $server_from ($(git -C "$server_from" log -1 --format='%h %s' | cut -c1-80))"
fi

echo "== $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), descriptors soft $(ulimit -Sn) hard $(ulimit -Hn)"
"$build/bin/tavk_soak" "${args[@]}"

if ((with_floor)); then
  echo
  echo "### single-thread get() against the raw socket floor (tavk_bench, BM_GetOverFloor)"
  echo
  "$build/bin/tavk_bench" --benchmark_min_time=0.5 2>/dev/null | grep -E "^(get\(\) across processes:|separate runs)" || true
fi
