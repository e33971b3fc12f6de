# Windows (MinGW-w64) support: GoogleTest built from Debian's source package,
# MinGW runtime DLLs placed next to the executables, and a probe program that
# proves Wine really executes the binaries.
#
# Include from the top-level CMakeLists.txt when WIN32, after project() and
# before find_package(GTest) and before any target is defined.

if(NOT WIN32)
  return()
endif()
include_guard(GLOBAL)

# --- Output layout -----------------------------------------------------------
# Executables and DLLs share one directory, so test programs find
# tavkscannererror.dll and the MinGW runtime without PATH tricks.
if(NOT CMAKE_RUNTIME_OUTPUT_DIRECTORY)
  set(CMAKE_RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin")
endif()

# --- MinGW runtime DLLs --------------------------------------------------------
# DWARF-2 unwinding (i686) needs one shared libgcc for exceptions to cross DLL
# boundaries, so the runtime stays dynamic and the DLLs ship with the binaries.
set(TAVK_MINGW_RUNTIME_DLLS "")
if(MINGW)
  foreach(_dll IN ITEMS libgcc_s_dw2-1.dll libgcc_s_seh-1.dll libstdc++-6.dll libwinpthread-1.dll)
    execute_process(
      COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${_dll}
      OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _rc)
    if(_rc EQUAL 0 AND IS_ABSOLUTE "${_path}" AND EXISTS "${_path}")
      get_filename_component(_path "${_path}" REALPATH)
      list(APPEND TAVK_MINGW_RUNTIME_DLLS "${_path}")
    endif()
  endforeach()
  unset(_dll)
  unset(_path)
  unset(_rc)
  if(NOT TAVK_MINGW_RUNTIME_DLLS)
    message(WARNING "MinGW runtime DLLs not found via ${CMAKE_CXX_COMPILER} -print-file-name")
  endif()
  file(MAKE_DIRECTORY "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  file(COPY ${TAVK_MINGW_RUNTIME_DLLS} DESTINATION "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  message(STATUS "MinGW runtime DLLs copied to ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
endif()

# Copies the MinGW runtime DLLs and the DLLs of the targets TARGET links to
# next to TARGET's file. Needed only for targets whose RUNTIME_OUTPUT_DIRECTORY
# differs from CMAKE_RUNTIME_OUTPUT_DIRECTORY.
function(tavk_copy_windows_runtime target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different
            ${TAVK_MINGW_RUNTIME_DLLS} $<TARGET_RUNTIME_DLLS:${target}>
            $<TARGET_FILE_DIR:${target}>
    COMMAND_EXPAND_LISTS
    VERBATIM)
endfunction()

# --- GoogleTest / GoogleMock -------------------------------------------------
# Debian's libgtest-dev is built for Linux; when cross compiling, build the
# sources of the googletest package instead and answer find_package(GTest)
# with these targets.
set(TAVK_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
  "GoogleTest sources used when cross compiling")

if(CMAKE_CROSSCOMPILING AND NOT TARGET GTest::gtest)
  if(NOT EXISTS "${TAVK_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
    message(FATAL_ERROR
      "GoogleTest sources not found in ${TAVK_GOOGLETEST_SOURCE_DIR} "
      "(install the Debian package googletest)")
  endif()
  file(STRINGS "${TAVK_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt" _ver
       REGEX "set\\(GOOGLETEST_VERSION [0-9.]+\\)")
  string(REGEX REPLACE ".*GOOGLETEST_VERSION ([0-9.]+).*" "\\1" TAVK_GOOGLETEST_VERSION "${_ver}")
  unset(_ver)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  set(_tavk_saved_shared "${BUILD_SHARED_LIBS}")
  set(BUILD_SHARED_LIBS OFF)
  add_subdirectory("${TAVK_GOOGLETEST_SOURCE_DIR}"
                   "${CMAKE_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)
  set(BUILD_SHARED_LIBS "${_tavk_saved_shared}")
  unset(_tavk_saved_shared)

  foreach(_t IN ITEMS gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${_t})
      add_library(GTest::${_t} ALIAS ${_t})
    endif()
  endforeach()
  unset(_t)
  # Names used by FindGTest before CMake 3.20.
  if(NOT TARGET GTest::GTest)
    add_library(GTest::GTest ALIAS gtest)
  endif()
  if(NOT TARGET GTest::Main)
    add_library(GTest::Main ALIAS gtest_main)
  endif()

  # find_package(GTest) / find_package(GMock) look in the redirects directory
  # first (CMake >= 3.24), so these empty config files make them succeed.
  foreach(_pkg IN ITEMS gtest gmock)
    file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${_pkg}-config.cmake"
      "# GoogleTest is built in-tree from ${TAVK_GOOGLETEST_SOURCE_DIR}\n")
    file(WRITE "${CMAKE_FIND_PACKAGE_REDIRECTS_DIR}/${_pkg}-config-version.cmake"
      "set(PACKAGE_VERSION \"${TAVK_GOOGLETEST_VERSION}\")\n"
      "set(PACKAGE_VERSION_COMPATIBLE TRUE)\n"
      "if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)\n"
      "  set(PACKAGE_VERSION_EXACT TRUE)\n"
      "endif()\n")
  endforeach()
  unset(_pkg)
  set(GTEST_FOUND TRUE)
  set(GTest_FOUND TRUE)
  message(STATUS "GoogleTest ${TAVK_GOOGLETEST_VERSION} built from ${TAVK_GOOGLETEST_SOURCE_DIR}")
endif()

# --- Wine probe ----------------------------------------------------------------
# wine_probe.exe writes a marker file through the Win32 API; run-windows-tests.sh
# runs it first and fails when the marker is missing, so a Wine that "succeeds"
# without running anything is caught. Also registered as the first ctest test.
if(CMAKE_CROSSCOMPILING)
  set(_probe_src "${CMAKE_BINARY_DIR}/_deps/wine_probe/wine_probe.cpp")
  file(WRITE "${_probe_src}.in" [=[
#include <windows.h>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: wine_probe MARKER_FILE\n");
    return 2;
  }
  int value = 0;
  std::mutex mu;
  std::thread t([&] { std::lock_guard<std::mutex> lock(mu); value = 1; });
  t.join();
  std::string unwound;
  try {
    throw std::runtime_error("unwind");
  } catch (const std::exception& e) {
    unwound = e.what();
  }
  HANDLE h = CreateFileA(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "wine_probe: cannot create %s\n", argv[1]);
    return 3;
  }
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "wine-probe-ok pid=%lu thread=%d %s\n",
                        GetCurrentProcessId(), value, unwound.c_str());
  DWORD written = 0;
  WriteFile(h, buf, static_cast<DWORD>(n), &written, nullptr);
  CloseHandle(h);
  std::printf("%s", buf);
  return (written == static_cast<DWORD>(n) && value == 1 && unwound == "unwind") ? 0 : 4;
}
]=])
  configure_file("${_probe_src}.in" "${_probe_src}" COPYONLY)
  add_executable(wine_probe "${_probe_src}")
  set_target_properties(wine_probe PROPERTIES CXX_STANDARD 17 CXX_STANDARD_REQUIRED ON)
  if(BUILD_TESTING OR NOT DEFINED BUILD_TESTING)
    set(_check "${CMAKE_BINARY_DIR}/_deps/wine_probe/check.cmake")
    file(WRITE "${_check}" [=[
file(REMOVE "${MARKER}")
execute_process(COMMAND ${EMULATOR} "${PROBE}" "${MARKER}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "wine_probe exited with '${rc}'")
endif()
if(NOT EXISTS "${MARKER}")
  message(FATAL_ERROR "wine_probe left no marker: Wine did not run the program")
endif()
file(READ "${MARKER}" text)
if(NOT text MATCHES "^wine-probe-ok pid=[0-9]+ thread=1 unwind")
  message(FATAL_ERROR "unexpected marker contents: ${text}")
endif()
message(STATUS "Wine executed wine_probe: ${text}")
]=])
    add_test(NAME wine_probe
      COMMAND ${CMAKE_COMMAND}
        -DPROBE=$<TARGET_FILE:wine_probe>
        "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
        -DMARKER=${CMAKE_BINARY_DIR}/wine_probe.ctest.marker
        -P "${_check}")
    unset(_check)
  endif()
  unset(_probe_src)
endif()
