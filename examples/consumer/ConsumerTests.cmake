# Tests of the library as its users get it: an install of this build into a prefix under the
# build tree, and examples/consumer built against it (check-install.sh says how, per mode).
# Included from the top level when TAVKSCANNERERROR_TEST_CONSUMER is on.
set(_check "${CMAKE_CURRENT_LIST_DIR}/check-install.sh")
set(_prefix "${PROJECT_BINARY_DIR}/consumer/prefix")

add_test(NAME consumer_install
  COMMAND bash "${_check}" install "${PROJECT_BINARY_DIR}" "${_prefix}")
set_tests_properties(consumer_install PROPERTIES FIXTURES_SETUP consumer_prefix TIMEOUT 120)

# tavk_consumer_test(<name> <mode> [ARGS...]): builds the consumer in its own folder.
function(tavk_consumer_test name mode)
  add_test(NAME ${name}
    COMMAND bash "${_check}" ${mode} "${PROJECT_BINARY_DIR}/consumer/${mode}" "${_prefix}" ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED consumer_prefix TIMEOUT 240)
endfunction()

# tavk_consumer_c_test(<name> <mode> [ARGS...]): the C consumer (examples/consumer_c) likewise.
function(tavk_consumer_c_test name mode)
  add_test(NAME ${name}
    COMMAND bash "${PROJECT_SOURCE_DIR}/examples/consumer_c/check-install.sh" ${mode}
            "${PROJECT_BINARY_DIR}/consumer_c/${mode}" "${_prefix}" ${ARGN})
  set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED consumer_prefix TIMEOUT 240)
endfunction()

if(CMAKE_CROSSCOMPILING)
  set(_toolchain "${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-w64-i686.cmake")
  tavk_consumer_test(consumer_windows windows "${_toolchain}")
  # The suite's Wine prefix and server (scripts/test-windows.sh), not one of the consumer's own.
  set_tests_properties(consumer_windows PROPERTIES
    FIXTURES_REQUIRED "consumer_prefix;emulator_runs"
    ENVIRONMENT "WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix")
  tavk_consumer_test(consumer_static_runtime_refused static-runtime "${_toolchain}")
  # The C interface takes a static C runtime: nothing of C++ crosses it.
  tavk_consumer_c_test(consumer_c_windows_static_runtime windows "${_toolchain}")
  set_tests_properties(consumer_c_windows_static_runtime PROPERTIES
    FIXTURES_REQUIRED "consumer_prefix;emulator_runs"
    ENVIRONMENT "WINEPREFIX=${PROJECT_BINARY_DIR}/wineprefix")
  set_tests_properties(consumer_static_runtime_refused PROPERTIES
    PASS_REGULAR_EXPRESSION "tavkscannererror cannot be used with -static, -static-libgcc")
else()
  tavk_consumer_test(consumer_cmake_package package)
  tavk_consumer_test(consumer_pkg_config pkg-config)
  tavk_consumer_c_test(consumer_c_cmake_package package)
  tavk_consumer_c_test(consumer_c_pkg_config pkg-config)
  foreach(_mode IN ITEMS subproject no-tests)
    add_test(NAME consumer_${_mode}
      COMMAND bash "${_check}" ${_mode} "${PROJECT_BINARY_DIR}/consumer/${_mode}"
              "${PROJECT_SOURCE_DIR}")
    set_tests_properties(consumer_${_mode} PROPERTIES TIMEOUT 240)
  endforeach()
endif()
