# Cross toolchain: 32-bit Windows with MinGW-w64 (i686, posix thread model,
# DWARF-2 unwinding), tests run under 32-bit Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TAVK_MINGW_TRIPLE i686-w64-mingw32)
set(TAVK_MINGW_SUFFIX -posix)

set(CMAKE_C_COMPILER ${TAVK_MINGW_TRIPLE}-gcc${TAVK_MINGW_SUFFIX})
set(CMAKE_CXX_COMPILER ${TAVK_MINGW_TRIPLE}-g++${TAVK_MINGW_SUFFIX})
set(CMAKE_RC_COMPILER ${TAVK_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${TAVK_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${TAVK_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${TAVK_MINGW_TRIPLE}-objdump CACHE FILEPATH "")

# The target's own prefixes (CMAKE_PREFIX_PATH, e.g. an install of this library for Windows)
# count as roots too, so that a consumer configured with just CMAKE_PREFIX_PATH finds them.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVK_MINGW_TRIPLE} ${CMAKE_PREFIX_PATH})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# In the source tree, tests run under Wine through the project's runner; the copy installed
# for consumers has none beside it and leaves the emulator to them.
get_filename_component(_tavk_wine_run
  "${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine/wine-run.sh" ABSOLUTE)
if(EXISTS "${_tavk_wine_run}")
  set(CMAKE_CROSSCOMPILING_EMULATOR "${_tavk_wine_run}" CACHE FILEPATH
    "Runs i686 Windows programs under 32-bit Wine")
endif()
unset(_tavk_wine_run)
