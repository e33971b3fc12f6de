#!/usr/bin/env bash
# The packages as a user gets them. Linux: builds the reference (the `docs` target, warnings
# are errors), the Debian packages (preset `package`), runs lintian over them (no errors, no
# warnings beyond the packages' own overrides), unpacks them into a folder (no system install)
# and builds and runs examples/consumer against that folder, with CMake and with pkg-config.
# Windows: builds the ZIP (preset `windows-i686-release`), unpacks it, and builds
# examples/consumer with the toolchain file from the ZIP and runs it under 32-bit Wine.
#
#   scripts/test-packages.sh              both
#   scripts/test-packages.sh linux        the Debian packages only
#   scripts/test-packages.sh windows      the ZIP only
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
what="${1:-all}"
jobs="${TAVK_JOBS:-$(nproc)}"
werror=()
[[ -z "${CI:-}" ]] || werror=(-DTAVKSCANNERERROR_WERROR=ON)
check="$root/examples/consumer/check-install.sh"
source "$root/scripts/install-packages.sh"

# Files and links under folder $1, relative to it, sorted.
tree_list() {
  (cd "$1" && find . \( -type f -o -type l \) | LC_ALL=C sort)
}

# The packages hold the install whole: what `cmake --install` of build folder $1 puts into a
# fresh folder is what the packages, unpacked into folder $2 (under its prefix $3), hold.
expect_install_packaged() {
  local build=$1 unpacked=$2 prefix=$3 installed="$1/installed"
  rm -rf "$installed"
  cmake --install "$build" --prefix "$installed" >/dev/null
  tree_list "$installed" >"$build/installed.txt"
  tree_list "$unpacked/$prefix" >"$build/packaged.txt"
  diff -u "$build/installed.txt" "$build/packaged.txt" \
    || { echo "FAIL: the packages do not hold the install (diff above)" >&2; exit 1; }
  echo "the packages hold all $(wc -l <"$build/installed.txt") files of the install"
}

linux_packages() {
  install_missing cmake ninja-build g++ binutils pkg-config dpkg-dev lintian doxygen
  local build="$root/build/package" unpacked
  echo "== Debian packages (preset package)"
  cmake --preset package "${werror[@]}" >/dev/null
  cmake --build --preset package -j "$jobs"
  cmake --build --preset package --target docs
  rm -rf "$build/packages"
  cpack --preset package
  local debs=("$build"/packages/*.deb)
  ((${#debs[@]} == 2)) || { echo "FAIL: expected 2 .deb files, found ${#debs[@]}" >&2; exit 1; }

  echo "== lintian"
  lintian --fail-on error,warning "${debs[@]}"

  echo "== consumer against the unpacked packages"
  unpacked="$build/unpacked"
  rm -rf "$unpacked"
  for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$unpacked"; done
  # No file in both packages, and together they hold the install.
  local both
  both="$(for deb in "${debs[@]}"; do dpkg-deb -c "$deb" | grep -v '/$' | awk '{print $6}'; done \
    | LC_ALL=C sort | uniq -d)"
  [[ -z "$both" ]] || { echo "FAIL: in both packages: $both" >&2; exit 1; }
  expect_install_packaged "$build" "$unpacked" usr
  local libdir
  libdir="$(dirname "$(find "$unpacked" -name 'libtavkscannererror.so.18' | head -n 1)")"
  # Packaged for the system's library folder, the libraries carry no RPATH: the loader is
  # pointed at the unpacked folder instead, as an installed package would be found.
  if readelf -d "$libdir/libtavkscannererror.so.18" | grep -Eq '\((RPATH|RUNPATH)\)'; then
    echo "FAIL: the packaged library has an RPATH" >&2
    exit 1
  fi
  export LD_LIBRARY_PATH="$libdir"
  bash "$check" package "$build/consumer-package" "$unpacked/usr"
  bash "$check" pkg-config "$build/consumer-pkg-config" "$unpacked/usr"
  unset LD_LIBRARY_PATH
}

windows_zip() {
  install_missing cmake ninja-build g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix \
    binutils-mingw-w64-i686 wine wine32:i386 gdb
  local build="$root/build/windows-i686-release" unpacked prefix
  echo "== Windows ZIP (preset windows-i686-release)"
  cmake --preset windows-i686-release "${werror[@]}" >/dev/null
  cmake --build --preset windows-i686-release -j "$jobs"
  rm -rf "$build/packages"
  cpack --preset windows-i686-release
  local zips=("$build"/packages/*.zip)
  ((${#zips[@]} == 1)) || { echo "FAIL: expected 1 .zip file, found ${#zips[@]}" >&2; exit 1; }

  echo "== consumer under Wine against the unpacked ZIP"
  unpacked="$build/unpacked"
  rm -rf "$unpacked"
  mkdir -p "$unpacked"
  (cd "$unpacked" && cmake -E tar xf "${zips[0]}")
  prefix="$(find "$unpacked" -mindepth 1 -maxdepth 1 -type d | head -n 1)"
  expect_install_packaged "$build" "$unpacked" "$(basename "$prefix")"
  # The Windows suite's Wine prefix (build/windows-i686), made once for both.
  # shellcheck source=wine/wine-env.sh
  source "$root/scripts/wine/wine-env.sh" "$root/build/windows-i686"
  wine_prefix_init
  wine_session_stop
  wine_session_start
  trap wine_session_stop EXIT
  bash "$check" windows "$build/consumer" "$prefix" \
    "$prefix/lib/cmake/tavkscannererror/mingw-w64-i686.cmake"
  wine_session_stop
  trap - EXIT
}

t0=$SECONDS
case "$what" in
  linux) linux_packages ;;
  windows) windows_zip ;;
  all) linux_packages; windows_zip ;;
  *) echo "usage: $0 [linux|windows]" >&2; exit 2 ;;
esac
echo "== packages passed in $((SECONDS - t0)) s"
