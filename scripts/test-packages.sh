#!/usr/bin/env bash
# The packages as a user gets them. Linux: builds the reference (the `docs` target, warnings
# are errors), the Debian packages (preset `package`), runs lintian over them (no errors, no
# warnings), installs and removes them in a dpkg database of their own (nothing may stay
# listed), unpacks them into a folder (no system install) and builds and runs
# examples/consumer against that folder, with CMake and with pkg-config, and the Python module
# from it; then follows the README from a clean clone (scripts/readme-check.sh). Windows:
# builds the ZIP (preset `windows-i686-release`), unpacks it, checks its layout, and builds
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

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Installed and removed (not purged) in a dpkg root of their own, the packages leave nothing
# listed: no maintainer script keeps them as "rc", the ldconfig trigger does that work.
expect_remove_leaves_nothing() {
  local dpkg_root="$1/dpkg-root" left
  shift
  rm -rf "$dpkg_root"
  mkdir -p "$dpkg_root"/var/lib/dpkg/{updates,info,triggers}
  touch "$dpkg_root"/var/lib/dpkg/{status,available}
  local dpkg=(dpkg --root="$dpkg_root" --force-depends --force-script-chrootless --log=/dev/null)
  "${dpkg[@]}" -i "$@" >/dev/null 2>&1 || fail "dpkg -i into $dpkg_root failed"
  "${dpkg[@]}" -r libtavkscannererror-dev "libtavkscannererror18" >/dev/null 2>&1 ||
    fail "dpkg -r in $dpkg_root failed"
  left="$(dpkg-query --root="$dpkg_root" -W -f='${db:Status-Abbrev} ${Package}\n' 2>/dev/null)"
  [[ -z "$left" ]] || fail "dpkg -r leaves packages listed: $left"
  left="$(cd "$dpkg_root" && find . -path ./var/lib/dpkg -prune -o \( -type f -print \))"
  [[ -z "$left" ]] || fail "dpkg -r leaves files: $left"
  echo "dpkg -r leaves nothing listed and no file"
}

linux_packages() {
  install_missing cmake ninja-build g++ binutils pkg-config dpkg-dev lintian doxygen git python3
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

  local runtime_deb
  runtime_deb="$(ls "$build"/packages/libtavkscannererror18_*.deb)"
  dpkg-deb --ctrl-tarfile "$runtime_deb" | tar t | grep -qx './triggers' ||
    fail "the runtime package has no ldconfig trigger"
  if dpkg-deb --ctrl-tarfile "$runtime_deb" | tar t | grep -Eq '^\./(postinst|postrm)$'; then
    fail "the runtime package has maintainer scripts"
  fi
  expect_remove_leaves_nothing "$build" "${debs[@]}"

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
  # The pkg-config files name the packages' own plain paths, and the unpacked tree is their
  # system root.
  local cflags
  cflags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags tavkscannererror)"
  [[ "$cflags" =~ ^-I/usr/include/tavkscannererror-18[[:space:]]*$ ]] ||
    fail "pkg-config --cflags gives \"$cflags\""
  export LD_LIBRARY_PATH="$libdir"
  bash "$check" package "$build/consumer-package" "$unpacked/usr"
  PKG_CONFIG_SYSROOT_DIR="$unpacked" bash "$check" pkg-config "$build/consumer-pkg-config" \
    "$unpacked/usr"
  # The Python module loads its library (the others it needs come, as above, through
  # LD_LIBRARY_PATH: installed, they are in the loader's own folder).
  local version
  version="$(PYTHONPATH="$unpacked/usr/lib/python3/dist-packages" python3 -c \
    'import tavkscannererror; print(tavkscannererror.version())')"
  [[ "$version" == 18.0.0 ]] || fail "the packaged Python module says \"$version\""
  echo "the packaged Python module loads its library: $version"
  unset LD_LIBRARY_PATH

  echo "== the README, followed from a clean clone"
  "$root/scripts/readme-check.sh"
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
  # One top folder, named as the ZIP, with the README of its layout and the licence.
  prefix="$unpacked/$(basename "${zips[0]}" .zip)"
  [[ "$(find "$unpacked" -mindepth 1 -maxdepth 1)" == "$prefix" ]] ||
    fail "the ZIP does not hold one top folder $(basename "$prefix")"
  [[ -f "$prefix/README.txt" && -f "$prefix/LICENSE" ]] || fail "no README.txt or LICENSE in the ZIP"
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
