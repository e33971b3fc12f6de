# The `docs` target: the reference of the installed headers with Doxygen, in
# <build>/docs/html/index.html. Two passes, both failing on any warning: the headers a user
# calls (TAVK_USER_HEADERS) with every declaration documented, then every installed header,
# the family's generated binding included, for the whole reference.
include_guard(GLOBAL)

# What a program includes; the main page (docs/mainpage.md) names the same.
set(TAVK_USER_HEADERS
  "${PROJECT_SOURCE_DIR}/tavkscannererror/include/tavkscannererror/iserver.h"
  "${PROJECT_SOURCE_DIR}/platform/tavk/include/tavk/ierror_server.h"
  "${PROJECT_SOURCE_DIR}/platform/zolv2/include/zolv2/connect_error.h"
  "${PROJECT_SOURCE_DIR}/platform/zolv2/include/zolv2/call_error.h"
  "${PROJECT_SOURCE_DIR}/platform/zolv2/include/zolv2/endpoint.h"
  "${PROJECT_SOURCE_DIR}/platform/zolv2/include/zolv2/shared_memory.h"
  "${PROJECT_SOURCE_DIR}/platform/zolv2/include/zolv2/version.h"
  "${PROJECT_SOURCE_DIR}/tavkscannererror/include/tavkscannererror/version.h"
  "${PROJECT_SOURCE_DIR}/platform/wib/include/wib/sink.h"
  "${PROJECT_SOURCE_DIR}/tavkscannererror_c/include/tavkscannererror_c/tavkscannererror_c.h")
set(TAVK_INSTALLED_INCLUDE_DIRS
  "${PROJECT_SOURCE_DIR}/tavkscannererror/include"
  "${PROJECT_SOURCE_DIR}/platform/tavk/include"
  "${PROJECT_SOURCE_DIR}/platform/zolv2/include"
  "${PROJECT_SOURCE_DIR}/platform/wib/include"
  "${PROJECT_SOURCE_DIR}/tavkscannererror_c/include")

find_program(TAVK_DOXYGEN doxygen)
if(NOT TAVK_DOXYGEN)
  add_custom_target(docs
    COMMAND "${CMAKE_COMMAND}" -E echo "docs: doxygen not found (Debian package doxygen)"
    COMMAND "${CMAKE_COMMAND}" -E false)
  return()
endif()

# tavk_doxyfile(<pass> <extract-all> <inputs...>): writes docs/Doxyfile.<pass>.
function(tavk_doxyfile pass extract_all)
  string(REPLACE ";" " " TAVK_DOXYGEN_INPUT "${ARGN}")
  string(REPLACE ";" " " TAVK_DOXYGEN_INCLUDE_DIRS "${TAVK_INSTALLED_INCLUDE_DIRS}")
  set(TAVK_DOXYGEN_OUTPUT "${PROJECT_BINARY_DIR}/docs/${pass}")
  set(TAVK_DOXYGEN_EXTRACT_ALL ${extract_all})
  configure_file("${PROJECT_SOURCE_DIR}/docs/Doxyfile.in"
                 "${PROJECT_BINARY_DIR}/docs/Doxyfile.${pass}" @ONLY)
endfunction()

set(_mainpage "${PROJECT_SOURCE_DIR}/docs/mainpage.md")
tavk_doxyfile(user NO ${_mainpage} ${TAVK_USER_HEADERS})
tavk_doxyfile(reference YES ${_mainpage} ${TAVK_INSTALLED_INCLUDE_DIRS})
unset(_mainpage)

add_custom_target(docs
  COMMAND "${CMAKE_COMMAND}" -E make_directory docs/user docs/reference
  COMMAND "${TAVK_DOXYGEN}" docs/Doxyfile.user
  COMMAND "${TAVK_DOXYGEN}" docs/Doxyfile.reference
  COMMAND "${CMAKE_COMMAND}" -E echo "reference: ${PROJECT_BINARY_DIR}/docs/reference/html/index.html"
  WORKING_DIRECTORY "${PROJECT_BINARY_DIR}"
  COMMENT "Doxygen reference of the installed headers"
  VERBATIM)
