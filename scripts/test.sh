#!/usr/bin/env bash
# Runs every test suite: installs what is missing (Debian packages only), then configures,
# builds and runs with ctest the default, asan, tsan and linux-i686-asan (32-bit, -m32)
# suites, the clang thread-safety build and its tests, the format and lint check (`lint`, after
# `default`, whose compile commands it reads), the reference and the Debian packages
# (scripts/test-packages.sh linux), then the Windows (i686 DLL, under Wine) suite and the ZIP
# (scripts/test-packages.sh windows).
#
#   scripts/test.sh                 all suites
#   scripts/test.sh default asan    only the named Linux presets
#   TAVK_SKIP_WINDOWS=1 scripts/test.sh   Linux suites only
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

presets=("$@")
run_windows=1
run_packages=1
if ((${#presets[@]} == 0)); then
  presets=(default lint asan tsan linux-i686-asan clang-thread-safety)
else
  run_windows=0
  run_packages=0
fi
[[ -z "${TAVK_SKIP_WINDOWS:-}" ]] || run_windows=0

# Only what the chosen presets need: every Linux suite GoogleTest (pkg-config and binutils
# for the install and export checks of default); the 32-bit one the i386 libraries beside
# the native ones; lint the clang tools, the clang builds clang; python3 runs the ctypes client
# of the C interface. The Windows suite installs its own (scripts/test-windows.sh).
source "$root/scripts/install-packages.sh"
packages=(cmake ninja-build g++ binutils pkg-config googletest libgtest-dev libgmock-dev python3)
for preset in "${presets[@]}"; do
  case "$preset" in
    linux-i686*) packages+=(g++-multilib libgtest-dev:i386 libgmock-dev:i386) ;;
    lint) packages+=(clang-format clang-tidy) ;;
    clang-*) packages+=(clang) ;;
  esac
done
install_missing "${packages[@]}"

jobs="${TAVK_JOBS:-$(nproc)}"
werror=()
[[ -z "${CI:-}" ]] || werror=(-DTAVKSCANNERERROR_WERROR=ON)

for preset in "${presets[@]}"; do
  echo "== preset $preset"
  t0=$SECONDS
  if [[ $preset == lint ]]; then
    scripts/lint.sh
    echo "== preset $preset passed in $((SECONDS - t0)) s"
    continue
  fi
  cmake --preset "$preset" "${werror[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
  echo "== preset $preset passed in $((SECONDS - t0)) s"
done

if ((run_packages)); then
  echo "== packages and reference"
  scripts/test-packages.sh linux
fi

if ((run_windows)); then
  if [[ ! -f scripts/test-windows.sh ]]; then
    echo "error: the Windows suite is due but scripts/test-windows.sh is missing" >&2
    echo "       (TAVK_SKIP_WINDOWS=1 runs the Linux suites only)" >&2
    exit 1
  fi
  if [[ ! -x scripts/test-windows.sh ]]; then
    echo "error: the Windows suite is due but scripts/test-windows.sh is not executable" >&2
    echo "       (chmod +x it, or TAVK_SKIP_WINDOWS=1 for the Linux suites only)" >&2
    exit 1
  fi
  echo "== windows-i686 under Wine"
  scripts/test-windows.sh
  if ((run_packages)); then
    echo "== Windows ZIP"
    scripts/test-packages.sh windows
  fi
fi
echo "== all suites passed"
