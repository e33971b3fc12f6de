include_guard(GLOBAL)
include(GNUInstallDirs)

# An installed library finds the others beside it ($ORIGIN) wherever the prefix lies; in the
# system's library directory (a package's /usr/lib/<triplet>) the loader finds them anyway,
# and Debian wants no RPATH there.
set(TAVK_INSTALL_RPATH "$ORIGIN")
set(TAVK_SYSTEM_LIBDIR OFF)
if(CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES
   OR CMAKE_INSTALL_FULL_LIBDIR IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
  set(TAVK_INSTALL_RPATH "")
  set(TAVK_SYSTEM_LIBDIR ON)
endif()

# The headers go to a folder of their own under include/, so that they never lie where the
# family's own zolv2/, wib/ and tavk/ headers may be installed.
set(TAVKSCANNERERROR_INSTALL_INCLUDEDIR
  "${CMAKE_INSTALL_INCLUDEDIR}/tavkscannererror-${PROJECT_VERSION_MAJOR}"
  CACHE STRING "Where the headers are installed (relative to the prefix)")

# tavk_add_library(<name> MACRO <PREFIX> SOURCES ... [LIBS ...] [PRIVATE_LIBS ...]
#                  [INTERNAL_LIBS ...])
#
# One shared library of the family as target tavkscannererror_<name> (a name that begins with
# tavkscannererror is the target's name as it is), exported as tavkscannererror::<name>. The
# file is named after the target, libtavkscannererror_<name>.so or tavkscannererror_<name>.dll:
# the platform libraries stand in for the family's own libwib, libzolv2 and libtavk, which a
# user may have installed, and must not take their names. Its sources are compiled once, into
# <target>_objects, with hidden visibility: only what the header <name>/export.h marks with
# <PREFIX>_EXPORT (<PREFIX>_BUILDING defined here) leaves the library. The same objects make
# the static archive <target>_internal (<PREFIX>_STATIC for its users, src/ on the include
# path), for tests that reach the internals; it links INTERNAL_LIBS in place of LIBS (other
# internal archives, so that a test has one copy of the runtime). On Windows it links LIBS all
# the same: its objects were compiled against the DLLs' import declarations, which only the
# DLLs' import libraries answer.
function(tavk_add_library name)
  cmake_parse_arguments(L "" "MACRO" "SOURCES;LIBS;PRIVATE_LIBS;INTERNAL_LIBS" ${ARGN})
  if(name MATCHES "^tavkscannererror")
    set(target ${name})
  else()
    set(target tavkscannererror_${name})
  endif()
  if(WIN32 OR NOT DEFINED L_INTERNAL_LIBS)
    set(L_INTERNAL_LIBS ${L_LIBS})
  endif()
  set(dir "${CMAKE_CURRENT_SOURCE_DIR}")
  set(public_includes "$<BUILD_INTERFACE:${dir}/include>"
                      "$<INSTALL_INTERFACE:${TAVKSCANNERERROR_INSTALL_INCLUDEDIR}>")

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
    set(TAVK_RC_NAME "${target}")
    set(resource "${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc")
    configure_file("${PROJECT_SOURCE_DIR}/cmake/version.rc.in" "${resource}" @ONLY)
  endif()
  add_library(${target} SHARED $<TARGET_OBJECTS:${target}_objects> ${resource})
  add_library(tavkscannererror::${name} ALIAS ${target})
  target_include_directories(${target} PUBLIC ${public_includes})
  target_link_libraries(${target} PUBLIC ${L_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  target_compile_features(${target} PUBLIC cxx_std_17)
  # SONAME lib<target>.so.<major>: the major version is the compatibility promise.
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${target}
    EXPORT_NAME ${name}
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}
    INSTALL_RPATH "${TAVK_INSTALL_RPATH}")
  if(WIN32)
    set_target_properties(${target} PROPERTIES PREFIX "")
  endif()

  # Built only for the tests that link it.
  add_library(${target}_internal STATIC EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${target}_objects>)
  target_include_directories(${target}_internal PUBLIC "${dir}/include" "${dir}/src")
  target_link_libraries(${target}_internal PUBLIC ${L_INTERNAL_LIBS} ${L_PRIVATE_LIBS})
  target_compile_definitions(${target}_internal INTERFACE ${L_MACRO}_STATIC)
  target_compile_features(${target}_internal PUBLIC cxx_std_17)

  # Every library of the build, for the list of DLLs a program ships (cmake/Package.cmake).
  set_property(GLOBAL APPEND PROPERTY TAVK_LIBRARIES ${target})
  # The runtime package holds the libraries, the development package the rest (headers, link
  # names, import libraries, the CMake and pkg-config files).
  if(TAVKSCANNERERROR_INSTALL)
    install(TARGETS ${target} EXPORT tavkscannererrorTargets
      RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT Runtime
      LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Runtime
        NAMELINK_COMPONENT Development
      ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT Development)
    install(DIRECTORY "${dir}/include/" DESTINATION "${TAVKSCANNERERROR_INSTALL_INCLUDEDIR}"
            COMPONENT Development)
  endif()
endfunction()
