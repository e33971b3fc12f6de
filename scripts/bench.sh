#!/usr/bin/env bash
# The benchmark: configures a Release build with the benchmarks on (build/bench), builds the
# benchmark and the example server it starts, and runs it. Arguments go to the benchmark
# program (Google Benchmark flags, e.g. --benchmark_repetitions=5, and --server-cpus=LIST, which
# runs the example server and the echo children on those CPUs). TAVK_BENCH_CPUS=LIST runs the
# benchmark process itself under `taskset -c LIST` (the build is not pinned).
#
#   scripts/bench.sh
#   TAVK_BENCH_CPUS=6 scripts/bench.sh --server-cpus=7   # client and servers on separate cores
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/bench"

if ! dpkg-query -W -f='${Status}' libbenchmark-dev 2>/dev/null | grep -q "install ok installed"; then
  echo "bench: Google Benchmark is missing: apt-get install --no-install-recommends libbenchmark-dev" >&2
  exit 1
fi

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DTAVKSCANNERERROR_BUILD_BENCH=ON -DTAVKSCANNERERROR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tavk_bench tavkscannererror_server -j "${TAVK_JOBS:-$(nproc)}"
pin=()
if [ -n "${TAVK_BENCH_CPUS:-}" ]; then pin=(taskset -c "$TAVK_BENCH_CPUS"); fi
echo "== running on $(nproc) cores"
"${pin[@]}" "$build/bin/tavk_bench" "$@"
