# cmake -DREADME=<README.md> -DFILE=<source> -DNAME=<path as quoted> [-DLANG=python]
#       -P CheckReadmeQuote.cmake
#
# The README quotes a source file whole: the ```cpp (or ```LANG) block right after the line
# "<!-- quoted from NAME -->" must be the file, byte for byte. Fails with a diff-like hint.
if(NOT LANG)
  set(LANG cpp)
endif()
file(READ "${README}" readme)
file(READ "${FILE}" source)
set(marker "<!-- quoted from ${NAME} -->\n```${LANG}\n")
string(FIND "${readme}" "${marker}" start)
if(start LESS 0)
  message(FATAL_ERROR "README: no quote of ${NAME} (a line '<!-- quoted from ${NAME} -->' and a ```${LANG} block)")
endif()
string(LENGTH "${marker}" marker_length)
math(EXPR start "${start} + ${marker_length}")
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "\n```\n" end)
if(end LESS 0)
  message(FATAL_ERROR "README: the quote of ${NAME} does not end")
endif()
math(EXPR end "${end} + 1")
string(SUBSTRING "${rest}" 0 ${end} quoted)
if(NOT quoted STREQUAL source)
  file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/readme_quote.txt" "${quoted}")
  message(FATAL_ERROR "README: the quote of ${NAME} differs from the file; compare with "
                      "${CMAKE_CURRENT_BINARY_DIR}/readme_quote.txt (diff -u ${FILE} that)")
endif()
message(STATUS "README quotes ${NAME} as it is")
