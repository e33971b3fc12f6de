#!/usr/bin/env bash
# The Windows suite: the 32-bit DLL cross-built with MinGW-w64 (i686, posix threads) and its
# tests run under 32-bit Wine. Installs what is missing (Debian packages only), configures and
# builds the windows-i686 preset, creates the 32-bit Wine prefix, starts a wineserver for the
# run, runs ctest, stops the server and exits with ctest's status. It fails when Wine did not
# really execute the tests (the wine_probe test must be seen to pass).
#
#   scripts/test-windows.sh             build and run everything
#   scripts/test-windows.sh -R Dll      extra arguments go to ctest
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build_dir="$root/build/windows-i686"
t_start=$SECONDS

# --- Packages ------------------------------------------------------------------------------
# wine32 is an i386 package: without it /usr/bin/wine is wine64, which cannot start a 32-bit
# program and says nothing about it. gdb reads the core dump of a Wine process that died of a
# signal (scripts/wine/wine-run.sh). llvm's llvm-dlltool makes the C interface's MSVC import
# library; clang and lld link a program against it as MSVC would.
source "$root/scripts/install-packages.sh"
install_missing cmake ninja-build googletest g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix \
  binutils-mingw-w64-i686 wine wine32:i386 gdb llvm clang lld
t_installed=$SECONDS

# --- Build ---------------------------------------------------------------------------------
jobs="${TAVK_JOBS:-$(nproc)}"
werror=()
[[ -z "${CI:-}" ]] || werror=(-DTAVKSCANNERERROR_WERROR=ON)
cmake --preset windows-i686 "${werror[@]}" >/dev/null
cmake --build --preset windows-i686 -j "$jobs"
t_built=$SECONDS

# --- Wine ----------------------------------------------------------------------------------
# shellcheck source=wine/wine-env.sh
source "$root/scripts/wine/wine-env.sh" "$build_dir"
wine_prefix_init
# A server of an earlier run may linger with another lifetime: start from none.
wine_session_stop
wine_session_start
trap wine_session_stop EXIT
t_wine=$SECONDS

# --- Tests ---------------------------------------------------------------------------------
log="$build_dir/ctest-windows.log"
set +e
ctest --preset windows-i686 -j "$jobs" "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
wine_session_stop
trap - EXIT

# ctest passing is not enough: with a Wine that runs nothing, discovery finds no cases and the
# probe's line never appears. The probe ran, passed, and was not the only test.
if ! grep -Eq 'Test +#[0-9]+: wine_probe \.+ +Passed' "$log"; then
    echo "FAIL: the wine_probe test did not pass: Wine is not executing the Windows programs" >&2
    ((status != 0)) || status=1
fi
ran="$(sed -n 's/.* tests passed, [0-9]* tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -1)"
if [[ -z "$ran" || "$ran" -lt 2 ]]; then
    echo "FAIL: ctest ran ${ran:-no} tests under Wine" >&2
    ((status != 0)) || status=1
fi

echo "== windows-i686: packages $((t_installed - t_start))s, build $((t_built - t_installed))s," \
     "wine set-up $((t_wine - t_built))s, tests $((SECONDS - t_wine))s; ctest status $status"
exit "$status"
