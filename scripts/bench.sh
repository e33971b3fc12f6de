#!/usr/bin/env bash
# The benchmark: configures a Release build with the benchmarks on (build/bench), builds the
# benchmark and the example server it starts, and runs it. Arguments go to the benchmark
# program (Google Benchmark flags, e.g. --benchmark_repetitions=5).
#
#   scripts/bench.sh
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
echo "== running on $(nproc) cores"
"$build/bin/tavk_bench" "$@"
