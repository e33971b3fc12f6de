include_guard(GLOBAL)
include(GNUInstallDirs)

# tavk_add_library(<name> MACRO <PREFIX> SOURCES ... [LIBS ...] [PRIVATE_LIBS ...]
#                  [INTERNAL_LIBS ...])
#
# One shared library of the family, lib<name>.so or <name>.dll, as target
# tavkscannererror_<name> (the module itself: tavkscannererror), exported as
# tavkscannererror::<name>. Its sources are compiled once, into
# <target>_objects, with hidden visibility: only what the header <name>/export.h marks with
# <PREFIX>_EXPORT (<PREFIX>_BUILDING defined here) leaves the library. The same objects make
# the static archive <target>_internal (<PREFIX>_STATIC for its users, src/ on the include
# path), for tests that reach the internals; it links INTERNAL_LIBS in place of LIBS (other
# internal archives, so that a test has one copy of the runtime). On Windows it links LIBS all
# the same: its objects were compiled against the DLLs' import declarations, which only the
# DLLs' import libraries answer.
function(tavk_add_library name)
  cmake_parse_arguments(L "" "MACRO" "SOURCES;LIBS;PRIVATE_LIBS;INTERNAL_LIBS" ${ARGN})
  if(name STREQUAL "tavkscannererror")
    set(target tavkscannererror)
  else()
    set(target tavkscannererror_${name})
  endif()
  if(WIN32 OR NOT DEFINED L_INTERNAL_LIBS)
    set(L_INTERNAL_LIBS ${L_LIBS})
  endif()
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  set(public_includes "$<BUILD_INTERFACE:${dir}/include>"
                      "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

  add_library(${target}_objects OBJECT ${L_SOURCES})
  target_include_directories(${target}_objects PUBLIC ${public_includes} PRIVATE "${dir}/src")
  target_link_libraries(${target}_objects PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  target_compile_definitions(${target}_objects PRIVATE ${L_MACRO}_BUILDING)
  target_compile_features(${target}_objects PUBLIC cxx_std_17)
  set_target_properties(${target}_objects PROPERTIES
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  tavk_set_warnings(${target}_objects)

  set(resource "")
  if(WIN32)
    # Explorer's "Details" and version checks of installers read this resource.
    set(TAVK_RC_NAME "${name}")
    set(resource "${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/version.rc.in" "${resource}" @ONLY)
  endif()
  add_library(${target} SHARED $<TARGET_OBJECTS:${target}_objects> ${resource})
  add_library(tavkscannererror::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${public_includes})
  target_link_libraries(${target} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  target_compile_features(${target} PUBLIC cxx_std_17)
  # SONAME lib<name>.so.<major>: the major version is the compatibility promise.
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${name}
    EXPORT_NAME ${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "$ORIGIN")
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "")
  endif()

  # Built only for the tests that link it.
  add_library(${target}_internal STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${target}_objects>)
  target_include_directories(${target}_internal PUBLIC "${dir}/include" "${dir}/src")
  target_link_libraries(${target}_internal PUBLIC ${L_INTERNAL_LIBS} ${L_PRIVATE_LIBS})
  target_compile_definitions(${target}_internal INTERFACE ${L_MACRO}_STATIC)
  target_compile_features(${target}_internal PUBLIC cxx_std_17)

  if(TAVKSCANNERERROR_INSTALL)
    install(TARGETS ${target} EXPORT tavkscannererrorTargets
      RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}"
      LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" NAMELINK_COMPONENT Development
      ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)
    install(DIRECTORY "${dir}/include/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}"
            COMPONENT Development)
  endif()
endfunction()
