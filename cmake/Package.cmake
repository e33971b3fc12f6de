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

# pkg-config: the prefix is computed from the file's own place (pcfiledir), so a prefix that
# is moved or unpacked elsewhere still works.
file(RELATIVE_PATH TAVK_PC_PREFIX_FROM_PCDIR
  "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" TAVK_PC_PREFIX_FROM_PCDIR "${TAVK_PC_PREFIX_FROM_PCDIR}")
# tavkscannererror_c.pc is the C interface's: its library alone (the others are its own
# dependencies, found beside it), no C++ flags.
foreach(_pc IN ITEMS tavkscannererror tavkscannererror_c)
  configure_file("${PROJECT_SOURCE_DIR}/cmake/${_pc}.pc.in" "${PROJECT_BINARY_DIR}/${_pc}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/${_pc}.pc"
    DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
    COMPONENT Development)
endforeach()
unset(_pc)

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
