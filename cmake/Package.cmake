# What an install holds besides the libraries and headers (cmake/Library.cmake): the CMake
# package (imported targets tavkscannererror::*), the pkg-config file and, on Windows, the
# MinGW runtime DLLs a consumer ships beside its programs and the toolchain file to build
# one. Then the packages of the install (cmake/Packages.cmake).
include_guard(GLOBAL)
include(CMakePackageConfigHelpers)

set(TAVKSCANNERERROR_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/tavkscannererror"
  CACHE STRING "Where the CMake package files are installed (relative to the prefix)")

install(EXPORT tavkscannererrorTargets
  NAMESPACE tavkscannererror::
  DESTINATION "${TAVKSCANNERERROR_INSTALL_CMAKEDIR}"
  COMPONENT Development)

# The names, not the paths, of every DLL a program ships: the libraries' own and the MinGW
# runtime they need. The config file finds them in the prefix.
set(TAVK_PACKAGE_RUNTIME_DLLS "")
if(WIN32)
  get_property(_libraries GLOBAL PROPERTY TAVK_LIBRARIES)
  foreach(_library IN LISTS _libraries)
    get_target_property(_name ${_library} OUTPUT_NAME)
    list(APPEND TAVK_PACKAGE_RUNTIME_DLLS "${_name}${CMAKE_SHARED_LIBRARY_SUFFIX}")
  endforeach()
  foreach(_dll IN LISTS TAVK_MINGW_RUNTIME_DLLS)
    get_filename_component(_name "${_dll}" NAME)
    list(APPEND TAVK_PACKAGE_RUNTIME_DLLS "${_name}")
  endforeach()
  unset(_libraries)
  unset(_library)
  unset(_dll)
  unset(_name)
endif()

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/tavkscannererrorConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/tavkscannererrorConfig.cmake"
  INSTALL_DESTINATION "${TAVKSCANNERERROR_INSTALL_CMAKEDIR}"
  PATH_VARS CMAKE_INSTALL_BINDIR)
# 18.x.y serves a consumer that asked for 18 or 18.a.b up to x.y; 19 does not.
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/tavkscannererrorConfigVersion.cmake"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/tavkscannererrorConfig.cmake"
  "${PROJECT_BINARY_DIR}/tavkscannererrorConfigVersion.cmake"
  DESTINATION "${TAVKSCANNERERROR_INSTALL_CMAKEDIR}"
  COMPONENT Development)

# pkg-config: the prefix is the one the files are installed under, written at install time
# (`cmake --install --prefix P` writes P; the packages /usr), so that pkg-config prints plain
# paths. The ZIP is unpacked wherever its user likes: there the prefix is computed from the
# file's own place (pcfiledir).
if(WIN32)
  file(RELATIVE_PATH _pc_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
  string(REGEX REPLACE "/$" "" _pc_prefix "${_pc_prefix}")
  set(TAVK_PC_PREFIX "\${pcfiledir}/${_pc_prefix}")
  unset(_pc_prefix)
else()
  set(TAVK_PC_PREFIX "@TAVK_PC_PREFIX@")  # kept for the install step to fill in
endif()
# tavkscannererror_c.pc is the C interface's: its library alone (the others are its own
# dependencies, found beside it), no C++ flags.
foreach(_pc IN ITEMS tavkscannererror tavkscannererror_c)
  set(_in "${PROJECT_BINARY_DIR}/pkgconfig/${_pc}.pc.in")
  set(_out "${PROJECT_BINARY_DIR}/pkgconfig/installed/${_pc}.pc")
  configure_file("${PROJECT_SOURCE_DIR}/cmake/${_pc}.pc.in" "${_in}" @ONLY)
  if(WIN32)
    configure_file("${_in}" "${_out}" @ONLY)
  else()
    install(CODE "set(TAVK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
                  configure_file(\"${_in}\" \"${_out}\" @ONLY)"
            COMPONENT Development)
  endif()
  install(FILES "${_out}"
    DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    COMPONENT Development)
endforeach()
unset(_pc)
unset(_in)
unset(_out)

if(TAVK_MINGW_RUNTIME_DLLS)
  install(FILES ${TAVK_MINGW_RUNTIME_DLLS} DESTINATION "${CMAKE_INSTALL_BINDIR}"
          COMPONENT Runtime)
endif()
if(WIN32)
  # A consumer cross-builds with the toolchain the DLLs were built with:
  #   -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/tavkscannererror/mingw-w64-i686.cmake
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-w64-i686.cmake"
          DESTINATION "${TAVKSCANNERERROR_INSTALL_CMAKEDIR}"
          COMPONENT Development)
endif()

include(Packages)
