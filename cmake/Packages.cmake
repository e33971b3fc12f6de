# Packages of the install tree, made with cpack in the build folder (scripts/test-packages.sh):
#   Linux:   two Debian packages. libtavkscannererror<major> holds the shared libraries and is
#            named after the SONAME's major version, as Debian names library packages, so that
#            two major versions install side by side; libtavkscannererror-dev holds the headers,
#            the link names, the CMake and the pkg-config files, for exactly that runtime.
#   Windows: one ZIP of the whole install tree (DLLs, import libraries, headers, CMake package,
#            toolchain file).
# The platform libraries carry names of their own (libtavkscannererror_wib.so.18, ...) and the
# headers a folder of their own (include/tavkscannererror-18), so neither package clashes with
# the family's libwib, libzolv2 or libtavk a system may hold. The Debian packages are meant for
# prefix /usr (the `package` preset): only there do the libraries go without an RPATH.
include_guard(GLOBAL)

set(CPACK_PACKAGE_NAME tavkscannererror)
set(CPACK_PACKAGE_VENDOR "tavkscannererror project")
set(TAVKSCANNERERROR_PACKAGE_CONTACT
  "tavkscannererror maintainers <maintainers@tavkscannererror.example.org>"
  CACHE STRING "Maintainer of the packages (name <address>)")
set(CPACK_PACKAGE_CONTACT "${TAVKSCANNERERROR_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "binding library of the IServer interface for the zolv2 IPC runtime")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/packages")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "tavkscannererror-${PROJECT_VERSION}-windows-i686")
  # One top folder, named as the ZIP is; it is the prefix, with a README of its layout and
  # the licence at its top.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/zip/README.txt"
                 "${PROJECT_BINARY_DIR}/zip/README.txt" @ONLY NEWLINE_STYLE CRLF)
  install(FILES "${PROJECT_BINARY_DIR}/zip/README.txt" "${PROJECT_SOURCE_DIR}/LICENSE"
          DESTINATION . COMPONENT Runtime)
  include(CPack)
  return()
endif()

set(_tavk_runtime_package "libtavkscannererror${PROJECT_VERSION_MAJOR}")
set(_tavk_dev_package "libtavkscannererror-dev")

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL Runtime Development)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME "${_tavk_runtime_package}")
# The summary is the synopsis; these lines follow it.
string(CONCAT CPACK_DEBIAN_RUNTIME_DESCRIPTION
  "A server process registers an implementation of IServer; a client process\n"
  "connects and calls get(), which hands out an error server to report scanner\n"
  "errors to. This package holds the shared libraries (the C interface's\n"
  "included) and the Python module tavkscannererror.")
# Depends on the C and C++ runtimes, as dpkg-shlibdeps reads them off the libraries; the shlibs
# file tells packages built against these libraries what to depend on; the ldconfig trigger
# keeps the loader's cache right, as Debian asks of a library package. The trigger alone: the
# postinst and postrm that CPack writes to call ldconfig are taken out of the package after it
# is built (cmake/debian/without-maintainer-scripts.cmake), since a postrm keeps a removed
# package listed ("rc") until it is purged.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
file(WRITE "${PROJECT_BINARY_DIR}/debian/triggers" "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA "${PROJECT_BINARY_DIR}/debian/triggers")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "python3")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/debian/without-maintainer-scripts.cmake")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME "${_tavk_dev_package}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${_tavk_runtime_package} (= ${PROJECT_VERSION})")
string(CONCAT CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
  "The development files: the headers, the link names of the libraries, the\n"
  "CMake package (find_package(tavkscannererror)), the pkg-config files and the\n"
  "reference of the headers (HTML).")

# The reference of the headers (the `docs` target, built before the packages), in the
# development package's documentation folder; an install made without it has none. A prefix
# install (no package, no copyright file) gets the licence beside it.
if(TAVK_SYSTEM_LIBDIR)
  set(_tavk_docdir "${CMAKE_INSTALL_DATADIR}/doc/${_tavk_dev_package}")
else()
  set(_tavk_docdir "${CMAKE_INSTALL_DOCDIR}")
  install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" DESTINATION "${_tavk_docdir}"
          COMPONENT Development)
endif()
install(DIRECTORY "${PROJECT_BINARY_DIR}/docs/reference/html/"
        DESTINATION "${_tavk_docdir}/reference" COMPONENT Development OPTIONAL)
unset(_tavk_docdir)

# What Debian asks of every package: the copyright file and the compressed changelog (of a
# native package: the version has no Debian revision) in its
# documentation folder. Installed only in the system layout the packages are made from.
if(TAVK_SYSTEM_LIBDIR)
  set(_tavk_debian "${PROJECT_SOURCE_DIR}/cmake/debian")
  file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/debian")
  execute_process(
    COMMAND gzip -9n -c "${_tavk_debian}/changelog"
    OUTPUT_FILE "${PROJECT_BINARY_DIR}/debian/changelog.gz"
    RESULT_VARIABLE _tavk_rc)
  if(NOT _tavk_rc EQUAL 0)
    message(FATAL_ERROR "gzip of cmake/debian/changelog failed")
  endif()
  foreach(_pair IN ITEMS "Runtime|${_tavk_runtime_package}" "Development|${_tavk_dev_package}")
    string(REPLACE "|" ";" _pair "${_pair}")
    list(GET _pair 0 _component)
    list(GET _pair 1 _package)
    install(FILES "${_tavk_debian}/copyright" "${PROJECT_BINARY_DIR}/debian/changelog.gz"
            DESTINATION "${CMAKE_INSTALL_DATADIR}/doc/${_package}"
            COMPONENT ${_component})
  endforeach()
  unset(_tavk_debian)
  unset(_tavk_rc)
  unset(_pair)
  unset(_component)
  unset(_package)
endif()
unset(_tavk_runtime_package)
unset(_tavk_dev_package)

include(CPack)
