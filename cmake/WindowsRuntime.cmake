# Windows (MinGW-w64) support: the C++ runtime linked as DLLs and placed next to the
# programs, and GoogleTest built from Debian's source package for the target.
#
# Included from the top-level CMakeLists.txt when WIN32, after the output directories are
# set and before any target is defined (the link options below apply to targets made later).

if(NOT WIN32)
  return()
endif()
include_guard(GLOBAL)

if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endif()

# --- MinGW runtime DLLs ------------------------------------------------------------------
# i686 MinGW unwinds with DWARF-2 tables registered per libgcc copy: an exception thrown in
# one binary is only caught in another when both use the one shared libgcc (and libstdc++,
# for the type_info of the exception). So every binary links them dynamically, and the
# DLLs are copied next to the programs, where the Windows loader looks first.
if(MINGW)
  add_link_options(-shared-libgcc)

  set(TAVK_MINGW_RUNTIME_DLLS "")
  foreach(_dll IN ITEMS libgcc_s_dw2-1.dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(
      COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${_dll}
      OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0 OR NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
      message(FATAL_ERROR "MinGW runtime DLL ${_dll} not found by ${CMAKE_CXX_COMPILER}")
    endif()
    get_filename_component(_path "${_path}" REALPATH)
    list(APPEND TAVK_MINGW_RUNTIME_DLLS "${_path}")
  endforeach()
  unset(_dll)
  unset(_path)
  unset(_rc)
  file(MAKE_DIRECTORY "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  file(COPY ${TAVK_MINGW_RUNTIME_DLLS} DESTINATION "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  message(STATUS "MinGW runtime DLLs copied to ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endif()

# --- GoogleTest / GoogleMock ---------------------------------------------------------------
# Debian's libgtest-dev is built for Linux; when cross compiling, build the sources of the
# googletest package instead and answer find_package(GTest) with these targets.
set(TAVKSCANNERERROR_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
  "GoogleTest sources used when cross compiling")

if(CMAKE_CROSSCOMPILING AND TAVKSCANNERERROR_BUILD_TESTS AND NOT TARGET GTest::gtest)
  if(NOT EXISTS "${TAVKSCANNERERROR_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR
      "GoogleTest sources not found in ${TAVKSCANNERERROR_GOOGLETEST_SOURCE_DIR} "
      "(install the Debian package googletest)")
  endif()
  file(STRINGS "${TAVKSCANNERERROR_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt" _ver
       REGEX "set\\(GOOGLETEST_VERSION [0-9.]+\\)")
  string(REGEX REPLACE ".*GOOGLETEST_VERSION ([0-9.]+).*" "\\1" TAVK_GOOGLETEST_VERSION "${_ver}")
  unset(_ver)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  # Static GoogleTest, so no gtest DLL has to travel with the programs.
  set(_tavk_saved_shared "${BUILD_SHARED_LIBS}")
  set(BUILD_SHARED_LIBS OFF)
  add_subdirectory("${TAVKSCANNERERROR_GOOGLETEST_SOURCE_DIR}"
                   "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)
  set(BUILD_SHARED_LIBS "${_tavk_saved_shared}")
  unset(_tavk_saved_shared)

  foreach(_t IN ITEMS gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${_t})
      add_library(GTest::${_t} ALIAS ${_t})
    endif()
  endforeach()
  unset(_t)
  if(NOT TARGET GTest::GTest)
    add_library(GTest::GTest ALIAS gtest)
  endif()
  if(NOT TARGET GTest::Main)
    add_library(GTest::Main ALIAS gtest_main)
  endif()

  # Every find_package() looks in the redirects directory first (CMake >= 3.24), so these
  # config files make find_package(GTest) and find_package(GMock) take the targets above.
  foreach(_pkg IN ITEMS gtest gmock)
    file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${_pkg}-config.cmake"
      "# GoogleTest is built in-tree from ${TAVKSCANNERERROR_GOOGLETEST_SOURCE_DIR}\n")
    file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${_pkg}-config-version.cmake"
      "set(PACKAGE_VERSION \"${TAVK_GOOGLETEST_VERSION}\")\n"
      "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
      "if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)\n"
      "  set(PACKAGE_VERSION_EXACT TRUE)\n"
      "endif()\n")
  endforeach()
  unset(_pkg)
  message(STATUS "GoogleTest ${TAVK_GOOGLETEST_VERSION} built from ${TAVKSCANNERERROR_GOOGLETEST_SOURCE_DIR}")
endif()
