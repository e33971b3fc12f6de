#!/usr/bin/env bash
# Runs a Windows (i686) program under 32-bit Wine. It is the build's
# CMAKE_CROSSCOMPILING_EMULATOR, so gtest_discover_tests and ctest go through it.
#   wine-run.sh PROGRAM.exe [ARGS...]
# WINEPREFIX defaults to <build dir holding PROGRAM>/wineprefix. The MinGW runtime DLLs lie
# next to the programs (cmake/WindowsRuntime.cmake), where Windows looks first.
# When no wineserver runs for the prefix, one is started that lingers 30 s after its last
# client (scripts/test-windows.sh starts one for the whole run instead).
#
# A crash leaves its evidence in the program's output. An unhandled Windows exception starts
# Wine's debugger (winedbg --auto, the prefix's AeDebug entry), which prints the faulting
# thread's backtrace with module names and offsets, and the program fails. When instead the
# Wine process itself dies of a signal, its core dump (kept under <build dir>/wine-crashes) is
# read with gdb (crash-report.py): the faulting thread as module+offset frames, and a verdict.
# (Under load Wine may let the program exit with status 0 after its debugger has run: a run
# whose output has Wine's "Unhandled ... starting debugger" line fails all the same.)
# Such a run always fails, but for the verdict "wine-thread-start": a crash inside Wine's own
# code, on a thread that never ran a Windows instruction (see crash-report.py). Then, after a
# loud note that says so, the program is run again (twice at most), and the next run decides.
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
prog="$(cd "$(dirname "$prog")" && pwd)/$(basename "$prog")"
name="$(basename "$prog")"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

build_dir=""
if [[ -z "${WINEPREFIX:-}" ]]; then
    d="$(dirname "$prog")"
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
source "$here/wine-env.sh" "$build_dir"

wine_prefix_init
wine_session_start 30

crashes="${build_dir:-$(dirname "$WINEPREFIX")}/wine-crashes"
# The core dump is written to memory, which is quick: the wineserver kills (SIGKILL) a process
# that is still there a second after it was terminated, and under load a dump to disk takes
# longer than that and comes out cut short.
scratch=/dev/shm
[[ -d "$scratch" && -w "$scratch" ]] || scratch="${TMPDIR:-/tmp}"

# Runs the program once, in a directory of its own: the kernel writes a core dump, named
# "core", into the crashing process's directory. Wine's own messages on standard error go on
# to ours and into a copy. Sets run_status and run_dir.
wine_child=""
forward() { [[ -z "$wine_child" ]] || kill "-$1" "$wine_child" 2>/dev/null || true; }
trap 'forward TERM' TERM
trap 'forward INT' INT
run_once() {
    run_dir="$(mktemp -d "$scratch/wine-run-${name%.exe}.XXXXXX")"
    (
        cd "$run_dir"
        ulimit -c unlimited 2>/dev/null || true
        exec wine "$prog" "$@" 2> >(tee stderr >&2)
    ) <&0 &  # an explicit stdin: a background job would get /dev/null
    wine_child=$!
    run_status=0
    wait "$wine_child" || run_status=$?
    # A forwarded signal interrupts the wait; the child's own status comes with the next one.
    while kill -0 "$wine_child" 2>/dev/null; do
        run_status=0
        wait "$wine_child" || run_status=$?
    done
    wine_child=""
}

# Moves the run's directory, with its core dump, where crashes are kept.
keep_run() {
    mkdir -p "$crashes"
    mv "$run_dir" "$crashes/" && run_dir="$crashes/$(basename "$run_dir")"
}

# Prints what the core dump says; sets verdict (ours, wine-thread-start or unknown).
report_core() {
    local core="$run_dir/core" out
    verdict=unknown
    if [[ ! -s "$core" ]]; then
        echo "wine-run: no core dump was written (a core size limit, or a signal that makes none)"
        return
    fi
    echo "wine-run: core dump kept: $core"
    if ! command -v gdb >/dev/null 2>&1; then
        echo "wine-run: gdb is not installed (package gdb): no backtrace"
        return
    fi
    # Killed while it wrote the dump: the dump ends early, and says less.
    out="$(TAVK_CORE_CUT="${core_cut:-}" TAVK_OUR_MODULES_DIR="$(dirname "$prog")" \
        timeout 300 gdb -batch -nx -q \
        -x "$here/crash-report.py" /usr/lib/wine/wine "$core" 2>/dev/null |
        grep '^wine-run: ')" || true
    grep -v '^wine-run: verdict: ' <<<"$out" || true
    verdict="$(sed -n 's/^wine-run: verdict: //p' <<<"$out" | tail -1)"
    verdict="${verdict:-unknown}"
}

# At most two runs more, each after a crash proven Wine's own: under load the same program may
# meet it twice in a row.
runs=3
for ((attempt = 1; attempt <= runs; attempt++)); do
    run_once "$@"
    if ((run_status <= 128)); then
        # Under load Wine may end a process whose debugger has shown an unhandled exception
        # with status 0: the debugger's word counts.
        if grep -q '^wine: Unhandled .*starting debugger' "$run_dir/stderr" 2>/dev/null; then
            echo "wine-run: $name FAILED: an unhandled exception (above), exit status" \
                 "$run_status" >&2
            ((run_status != 0)) || run_status=1
        fi
        rm -rf "$run_dir"
        exit "$run_status"
    fi
    keep_run
    signal="SIG$(kill -l "$((run_status - 128))" 2>/dev/null || echo "$((run_status - 128))")"
    core_cut=""
    [[ "$signal" != SIGKILL ]] || core_cut=1
    {
        echo "wine-run: $name: the Wine process died of $signal (not a Windows exception:" \
             "Wine's debugger did not run)"
        if [[ "$signal" == SIGKILL ]]; then
            echo "wine-run: a SIGKILL comes from outside: ctest's timeout, or the wineserver," \
                 "which kills a process still there a second after it was terminated (one" \
                 "that is writing a core dump, say; then the dump may be cut short)"
        fi
        report_core
        echo "wine-run: verdict: $verdict"
    } > >(tee "$run_dir/report.txt" >&2)
    wait $!  # the report is out before what follows
    if [[ "$verdict" != wine-thread-start ]] || ((attempt == runs)); then
        echo "wine-run: $name FAILED: it died of $signal" >&2
        exit "$run_status"
    fi
    {
        echo "wine-run: ##########################################################################"
        echo "wine-run: ## WINE'S OWN CRASH, NOT THIS PROGRAM'S: a thread that had not finished"
        echo "wine-run: ## starting inside Wine was killed as the process ended, and Wine's signal"
        echo "wine-run: ## handler faulted on %gs 0. No frame of a Windows module is on it."
        echo "wine-run: ## $name runs AGAIN (run $((attempt + 1)) of at most $runs). Evidence:"
        echo "wine-run: ## $run_dir"
        echo "wine-run: ##########################################################################"
    } >&2
done
