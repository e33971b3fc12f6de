#!/usr/bin/env bash
# The comparison of select(), WSAPoll and a completion port under 32-bit Wine
# (bench/readiness_win_bench.cc): cross-builds it in build/windows-bench and runs it in a
# Wine prefix of its own (a run of the suite stops the suite's Wine server as it ends). The
# packages come from scripts/test-windows.sh.
#
#   scripts/wine/readiness-bench.sh [rounds]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="$root/build/windows-bench"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-i686.cmake" \
  -DTAVKSCANNERERROR_BUILD_BENCH=ON -DTAVKSCANNERERROR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target readiness_win_bench -j "${TAVK_JOBS:-$(nproc)}"
# shellcheck source=wine-env.sh
source "$root/scripts/wine/wine-env.sh" "$build"
wine_prefix_init
"$root/scripts/wine/wine-run.sh" "$build/bin/readiness_win_bench.exe" "$@"
