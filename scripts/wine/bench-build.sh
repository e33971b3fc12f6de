#!/usr/bin/env bash
# Sourced by the Wine benchmark scripts: the cross-built Release tree they share,
# build/windows-bench (benchmarks on, tests off), and the build of the targets they run.
#
#   source scripts/wine/bench-build.sh    # sets $root and $build
#   bench_build TARGET...                 # configures once, builds the targets

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/windows-bench"

bench_build() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-i686.cmake" \
    -DTAVKSCANNERERROR_BUILD_BENCH=ON -DTAVKSCANNERERROR_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" --target "$@" -j "${TAVK_JOBS:-$(nproc)}"
}
