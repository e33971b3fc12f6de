#!/usr/bin/env bash
# Runs a Windows (i686) program under 32-bit Wine. It is the build's
# CMAKE_CROSSCOMPILING_EMULATOR, so gtest_discover_tests and ctest go through it.
#   wine-run.sh PROGRAM.exe [ARGS...]
# WINEPREFIX defaults to <build dir holding PROGRAM>/wineprefix. The MinGW runtime DLLs lie
# next to the programs (cmake/WindowsRuntime.cmake), where Windows looks first.
# When no wineserver runs for the prefix, one is started that lingers 30 s after its last
# client (scripts/test-windows.sh starts one for the whole run instead).
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 PROGRAM.exe [ARGS...]" >&2
    exit 2
fi
prog="$1"
shift

if [[ ! -f "$prog" ]]; then
    echo "wine-run: no such program: $prog" >&2
    exit 127
fi
if [[ "$(head -c 2 "$prog")" != "MZ" ]]; then
    echo "wine-run: not a Windows executable: $prog" >&2
    exit 126
fi

build_dir=""
if [[ -z "${WINEPREFIX:-}" ]]; then
    d="$(cd "$(dirname "$prog")" && pwd)"
    while [[ "$d" != "/" ]]; do
        if [[ -f "$d/CMakeCache.txt" ]]; then
            build_dir="$d"
            break
        fi
        d="$(dirname "$d")"
    done
    if [[ -z "$build_dir" ]]; then
        build_dir="${XDG_CACHE_HOME:-$HOME/.cache}/tavkscannererror"
    fi
fi

# shellcheck source=wine-env.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh" "$build_dir"

wine_prefix_init
wine_session_start 30

exec wine "$prog" "$@"
