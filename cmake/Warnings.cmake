# Warnings of every target of ours; errors when TAVKSCANNERERROR_WERROR is on (CI).
function(tavk_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(TAVKSCANNERERROR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The family's platform libraries are shared libraries of their own, so that one process has
# one runtime, one diagnostics sink and one base module, whichever modules it loads.
function(tavk_platform_library target)
  add_library(${target} SHARED ${ARGN})
  if(WIN32)
    set_target_properties(${target} PROPERTIES WINDOWS_EXPORT_ALL_SYMBOLS ON PREFIX "")
  endif()
  tavk_set_warnings(${target})
endfunction()
