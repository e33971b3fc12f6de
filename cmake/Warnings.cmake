# Warnings of every target of ours; errors when TAVKSCANNERERROR_WERROR is on (CI). Also makes
# __FILE__ relative to the source tree, so reports name "platform/zolv2/src/..." and not the
# build machine's checkout.
function(tavk_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                         "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/=")
  if(TAVKSCANNERERROR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
