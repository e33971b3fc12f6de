# tavk_doctored_exports(<out_var>): writes a copy of the expected export list that misses one
# real export (IServer::Connect) and names one that does not exist (Bogus), for tests that
# show an export check really reports both kinds of difference. Sets <out_var> to its path.
set(TAVK_EXPECTED_EXPORTS "${CMAKE_CURRENT_LIST_DIR}/expected_exports.txt")

function(tavk_doctored_exports out_var)
  file(STRINGS "${TAVK_EXPECTED_EXPORTS}" _names)
  list(REMOVE_ITEM _names "qel::iface::tavkscannererror::IServer::Connect()")
  list(APPEND _names "qel::iface::tavkscannererror::Bogus()")
  list(JOIN _names "\n" _doctored)
  set(_path "${CMAKE_CURRENT_BINARY_DIR}/doctored_exports.txt")
  file(WRITE "${_path}" "${_doctored}\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${TAVK_EXPECTED_EXPORTS}")
  set(${out_var} "${_path}" PARENT_SCOPE)
endfunction()
