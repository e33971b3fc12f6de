# Run by cpack after it has built the Debian packages (CPACK_POST_BUILD_SCRIPTS): takes the
# postinst and postrm that CPack writes for ldconfig out of each package. The package's
# ldconfig trigger does their work; a postrm would keep a removed package listed as "rc"
# until it is purged. Each package is unpacked, its two scripts removed, and built again with
# the same contents, owned by root.
foreach(_deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _deb MATCHES "\\.deb$")
    continue()
  endif()
  set(_work "${_deb}.rebuild")
  file(REMOVE_RECURSE "${_work}")
  execute_process(COMMAND dpkg-deb -R "${_deb}" "${_work}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE "${_work}/DEBIAN/postinst" "${_work}/DEBIAN/postrm")
  execute_process(COMMAND dpkg-deb --root-owner-group -Zxz -b "${_work}" "${_deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${_work}")
endforeach()
