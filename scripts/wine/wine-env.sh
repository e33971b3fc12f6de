#!/usr/bin/env bash
# Wine environment for running the i686 MinGW build in a 32-bit prefix.
#
# Source it to get the variables and helper functions:
#   source scripts/wine/wine-env.sh [BUILD_DIR]
#   wine_prefix_init           # create the win32 prefix if missing (wineboot -i)
#   wine_session_start [SECS]  # wineserver + Wine's service processes, detached from stdio
#   wine_session_stop          # wineserver -k, then wait for it to exit
#
# Or run it: scripts/wine/wine-env.sh {init|start|stop|print} [BUILD_DIR]
#
# WINEPREFIX defaults to BUILD_DIR/wineprefix (BUILD_DIR defaults to build/windows-i686
# under the repository root); an exported WINEPREFIX wins.

_wine_env_repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"

_wine_env_setup() {
    local build_dir="${1:-${TAVK_WINDOWS_BUILD_DIR:-${_wine_env_repo_root}/build/windows-i686}}"
    export WINEARCH=win32
    export WINEDEBUG="${WINEDEBUG:--all}"
    # No Mono or Gecko installer dialogs on a fresh prefix.
    export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
    if [[ -z "${WINEPREFIX:-}" ]]; then
        export WINEPREFIX="${build_dir}/wineprefix"
    fi
    # Wine takes only an absolute prefix.
    [[ "$WINEPREFIX" == /* ]] || export WINEPREFIX="$PWD/$WINEPREFIX"
}

# Fails unless the 32-bit Wine loader is installed. With only wine64 present, /usr/bin/wine
# falls back to wine64, which cannot start 32-bit programs and, with WINEDEBUG=-all, exits 0
# without a word.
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

# Runs "$@" holding the prefix's lock (fd 9), so that concurrent test programs set up the
# prefix and the session once. Programs that outlive the call (wineserver, Wine's services)
# must be started with 9>&-, or they hold the lock for as long as they live.
_wine_locked() {
    mkdir -p "$(dirname "$WINEPREFIX")"
    (
        flock -w 600 9 || { echo "wine-env: timed out waiting for ${WINEPREFIX}.lock" >&2; exit 1; }
        "$@"
    ) 9>"${WINEPREFIX}.lock"
}

_wine_prefix_create() {
    [[ -f "$WINEPREFIX/system.reg" ]] && return 0
    local t0=$SECONDS
    wineserver -p </dev/null >/dev/null 2>&1 9>&- || true
    if ! wineboot -i </dev/null >"${WINEPREFIX}.wineboot.log" 2>&1 9>&-; then
        echo "wine-env: wineboot -i failed, see ${WINEPREFIX}.wineboot.log" >&2
        return 1
    fi
    # The registry is written when the server exits.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
        echo "wine-env: wineboot did not create $WINEPREFIX/system.reg" >&2
        return 1
    fi
    echo "wine-env: created 32-bit prefix $WINEPREFIX in $((SECONDS - t0))s" >&2
}

# An unhandled exception shows its backtrace in the program's output only when the prefix's
# AeDebug entry starts Wine's debugger by itself. A prefix made by wineboot has that entry; one
# from elsewhere may not, and gets it here.
_wine_aedebug_key='HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug'
_wine_aedebug_ok() {
    local section
    section="$(sed -n '/^\[Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\AeDebug\]/,/^$/p' \
        "$WINEPREFIX/system.reg" | tr -d '\r')"
    grep -qx '"Auto"="1"' <<<"$section" && grep -q '^"Debugger"="winedbg --auto ' <<<"$section"
}
# The registry file shows the change only once the wineserver has written it: a mark says it
# is made.
_wine_aedebug_set() {
    _wine_aedebug_ok && return 0
    [[ -f "${WINEPREFIX}.aedebug-set" ]] && return 0
    wine reg add "$_wine_aedebug_key" /v Debugger /t REG_SZ /d 'winedbg --auto %ld %ld' /f \
        </dev/null >/dev/null 2>&1 9>&- &&
        wine reg add "$_wine_aedebug_key" /v Auto /t REG_SZ /d 1 /f </dev/null >/dev/null 2>&1 9>&- &&
        touch "${WINEPREFIX}.aedebug-set"
}

wine_prefix_init() {
    wine_check_wine32 || return 1
    if [[ -f "$WINEPREFIX/system.reg" ]]; then
        if ! grep -q '^#arch=win32' "$WINEPREFIX/system.reg"; then
            echo "wine-env: $WINEPREFIX is not a 32-bit prefix; remove it and retry" >&2
            return 1
        fi
    else
        _wine_locked _wine_prefix_create || return 1
    fi
    _wine_aedebug_ok || [[ -f "${WINEPREFIX}.aedebug-set" ]] || _wine_locked _wine_aedebug_set || {
        echo "wine-env: cannot make Wine's debugger start on a crash in $WINEPREFIX" >&2
        return 1
    }
}

# True while a wineserver serves this prefix (signal 0 only asks).
wine_server_running() {
    wineserver -k0 </dev/null >/dev/null 2>&1
}

# The first Wine program of a session starts Wine's own service processes (services.exe,
# explorer.exe, ...), which inherit that program's stdout and stderr and live as long as the
# wineserver. Under ctest that keeps a test's pipes open, and the test "runs" until the server
# exits. So the server and those processes are started here, with stdio on /dev/null, before
# any test program. Arg: how long the server lingers after its last client, in seconds
# (empty: until wine_session_stop).
_wine_session_start_locked() {
    wine_server_running && return 0
    wineserver "-p${1:-}" </dev/null >/dev/null 2>&1 9>&- || true
    if ! wine cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&-; then
        echo "wine-env: Wine cannot start cmd.exe in $WINEPREFIX" >&2
        return 1
    fi
}

wine_session_start() {
    wine_check_wine32 || return 1
    _wine_locked _wine_session_start_locked "${1:-}"
}

wine_session_stop() {
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
}

if [[ "${BASH_SOURCE[0]}" != "$0" ]]; then
    _wine_env_setup "${1:-}"
else
    _wine_env_setup "${2:-}"
    set -euo pipefail
    case "${1:-print}" in
        init) wine_prefix_init ;;
        start) wine_prefix_init && wine_session_start "${3:-}" ;;
        stop) wine_session_stop ;;
        print)
            echo "WINEARCH=$WINEARCH"
            echo "WINEPREFIX=$WINEPREFIX"
            echo "WINEDEBUG=$WINEDEBUG"
            ;;
        *) echo "usage: $0 {init|start|stop|print} [BUILD_DIR]" >&2; exit 2 ;;
    esac
fi
