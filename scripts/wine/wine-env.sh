#!/usr/bin/env bash
# Wine environment for running the i686 MinGW build (32-bit prefix).
#
# Source it to get the variables and helper functions:
#   source scripts/wine/wine-env.sh [BUILD_DIR]
#   wine_prefix_init      # create the win32 prefix if missing (wineboot -i)
#   wine_server_start     # start a persistent wineserver detached from stdio
#   wine_server_stop      # wineserver -k, then wait for it to exit
#
# Or run it: scripts/wine/wine-env.sh {init|start|stop|print} [BUILD_DIR]
#
# WINEPREFIX defaults to BUILD_DIR/wineprefix (BUILD_DIR defaults to
# build/windows-i686 under the repository root); an exported WINEPREFIX wins.

_wine_env_repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

_wine_env_setup() {
    local build_dir="${1:-${TAVK_WINDOWS_BUILD_DIR:-${_wine_env_repo_root}/build/windows-i686}}"
    export WINEARCH=win32
    export WINEDEBUG="${WINEDEBUG:--all}"
    export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
    if [[ -z "${WINEPREFIX:-}" ]]; then
        export WINEPREFIX="${build_dir}/wineprefix"
    fi
    export TAVK_MINGW_CXX="${TAVK_MINGW_CXX:-i686-w64-mingw32-g++-posix}"
}

# Fails unless the 32-bit Wine loader is installed. With only wine64 present,
# /usr/bin/wine falls back to wine64, which cannot start 32-bit programs and,
# with WINEDEBUG=-all, says nothing about it.
wine_check_wine32() {
    local loader=/usr/lib/wine/wine
    if [[ ! -x "$loader" ]]; then
        echo "wine-env: $loader missing: the 32-bit Wine loader (package wine32:i386) is not installed" >&2
        return 1
    fi
    if ! command -v wine >/dev/null 2>&1 || ! command -v wineserver >/dev/null 2>&1; then
        echo "wine-env: wine/wineserver not on PATH (package wine)" >&2
        return 1
    fi
}

wine_prefix_init() {
    wine_check_wine32 || return 1
    mkdir -p "$(dirname "$WINEPREFIX")"
    if [[ -f "$WINEPREFIX/system.reg" ]]; then
        if ! grep -q '^#arch=win32' "$WINEPREFIX/system.reg"; then
            echo "wine-env: $WINEPREFIX is not a 32-bit prefix; remove it and retry" >&2
            return 1
        fi
        return 0
    fi
    (
        flock -w 600 9 || { echo "wine-env: timed out waiting for prefix lock" >&2; exit 1; }
        if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
            local t0=$SECONDS
            wineserver -p </dev/null >/dev/null 2>&1 || true
            if ! wineboot -i </dev/null >"${WINEPREFIX}.wineboot.log" 2>&1; then
                echo "wine-env: wineboot -i failed, see ${WINEPREFIX}.wineboot.log" >&2
                exit 1
            fi
            # The registry is written when the server flushes or exits.
            wineserver -k </dev/null >/dev/null 2>&1 || true
            wineserver -w </dev/null >/dev/null 2>&1 || true
            if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
                echo "wine-env: wineboot did not create $WINEPREFIX/system.reg" >&2
                exit 1
            fi
            echo "wine-env: created 32-bit prefix $WINEPREFIX in $((SECONDS - t0))s" >&2
        fi
    ) 9>"${WINEPREFIX}.lock"
}

# A wineserver started by wine inherits wine's stdout/stderr; under ctest that
# keeps the test's pipes open until the server exits. Starting it up front,
# with stdio on /dev/null, avoids that. Arg: persistence in seconds (empty =
# until wine_server_stop).
wine_server_start() {
    wine_check_wine32 || return 1
    local p="${1:-}"
    wineserver "-p${p}" </dev/null >/dev/null 2>&1 || true
}

wine_server_stop() {
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
}

# Windows-style directories holding the MinGW runtime DLLs
# (libgcc_s_dw2-1.dll, libstdc++-6.dll, libwinpthread-1.dll), ';'-joined.
wine_runtime_path() {
    local dll f dirs=() d seen
    for dll in libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll; do
        f="$("$TAVK_MINGW_CXX" -print-file-name="$dll" 2>/dev/null)" || continue
        [[ -f "$f" ]] || continue
        d="$(cd "$(dirname "$f")" && pwd -P)"
        seen=0
        for x in "${dirs[@]}"; do [[ "$x" == "$d" ]] && seen=1; done
        (( seen )) || dirs+=("$d")
    done
    local out="" x
    for x in "${dirs[@]}"; do out+="${out:+;}Z:${x//\//\\}"; done
    printf '%s' "$out"
}

_wine_env_setup "${2:-}"

if [[ "${BASH_SOURCE[0]}" == "$0" ]]; then
    set -euo pipefail
    case "${1:-print}" in
        init) wine_prefix_init ;;
        start) wine_prefix_init && wine_server_start "${3:-}" ;;
        stop) wine_server_stop ;;
        print)
            echo "WINEARCH=$WINEARCH"
            echo "WINEPREFIX=$WINEPREFIX"
            echo "WINEDEBUG=$WINEDEBUG"
            echo "runtime path: $(wine_runtime_path)"
            ;;
        *) echo "usage: $0 {init|start|stop|print} [BUILD_DIR]" >&2; exit 2 ;;
    esac
fi
