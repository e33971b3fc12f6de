#!/usr/bin/env bash
# A crashing Windows program leaves its evidence in the output of scripts/wine/wine-run.sh, and
# its run fails:
#   - a Windows exception in the program's own code: Wine's debugger prints the backtrace, and
#     its faulting frame names the program's module;
#   - the Wine process killed by a signal (SIGXCPU here, sent from outside, which Wine does not
#     handle): the core dump is read, the faulting thread's frames come as module+offset, the
#     Windows stack it came from names the program, and the verdict is not Wine's own crash.
#   check_crash_evidence.sh WINE_RUN PROBE.exe
set -uo pipefail

wine_run="$1"
probe="$2"
name="$(basename "$probe" .exe)"
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
failures=0

expect() {  # expect DESCRIPTION EXTENDED_REGEX
    if ! grep -Eq -- "$2" "$out"; then
        echo "FAIL: $1 (no line matches: $2)"
        failures=$((failures + 1))
    fi
}

# Removes the run's kept core dump: it is evidence of nothing but this test.
forget_core() {
    local core
    core="$(sed -n 's/^wine-run: core dump kept: //p' "$out" | tail -1)"
    [[ -z "$core" ]] || rm -rf "$(dirname "$core")"
}

echo "== a Windows exception in the program"
"$wine_run" "$probe" fault >"$out" 2>&1
status=$?
cat "$out"
((status != 0)) || { echo "FAIL: the faulting program's run passed"; failures=$((failures + 1)); }
expect "Wine's debugger reports the fault" "^Unhandled exception: page fault on write access"
expect "a backtrace is printed" "^Backtrace:"
expect "the faulting frame is in the program's module" "^=>0 0x[0-9a-f]+ in $name \(\+0x[0-9a-f]+\)"

echo "== the Wine process killed by a signal"
"$wine_run" "$probe" wait >"$out" 2>&1 &
runner=$!
for _ in $(seq 1200); do
    grep -q "crash-probe: waiting" "$out" && break
    kill -0 "$runner" 2>/dev/null || break
    sleep 0.1
done
# The runner's child is the Wine process (wine execs its loader in place).
wine_pid="$(pgrep -P "$runner" | head -1)"
if [[ -z "$wine_pid" ]] || ! grep -q "crash-probe: waiting" "$out"; then
    cat "$out"
    echo "FAIL: the waiting probe did not start"
    kill "$runner" 2>/dev/null
    exit 1
fi
kill -XCPU "$wine_pid"
wait "$runner"
status=$?
cat "$out"
forget_core
((status == 128 + 24)) || {
    echo "FAIL: the run's status is $status, not that of SIGXCPU ($((128 + 24)))"
    failures=$((failures + 1))
}
expect "the signal is named" "^wine-run: $name\.exe: the Wine process died of SIGXCPU"
expect "the core dump is read" "^wine-run: --- the faulting thread \(LWP [0-9]+, signal 24\)"
expect "its frames come as module+offset" "^wine-run:   #[0-9]+ +0x[0-9a-f]+  [^ ]+\+0x[0-9a-f]+"
expect "the Windows stack names the program" "^wine-run:   0x[0-9a-f]+  $name\.exe\+0x[0-9a-f]+  \[ours\]"
expect "it is not taken for Wine's own crash" "^wine-run: verdict: unknown$"
expect "the run fails" "^wine-run: $name\.exe FAILED: it died of SIGXCPU$"

if ((failures > 0)); then
    echo "FAIL: $failures check(s) failed"
    exit 1
fi
echo "crash-evidence-ok"
