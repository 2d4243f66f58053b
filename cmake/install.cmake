# Installation and the Debian package.
#
# `cmake --install` puts hub and zarn into bin/, the systemd units into the systemd unit
# directory, the man pages (gzipped) into share/man and the example environment files into
# share/doc/zarn/examples. `cpack -G DEB` in the build directory makes zarn_<version>_<arch>.deb.
# The unit directory is absolute (systemd reads no unit from under a prefix such as /usr/local),
# so install with DESTDIR into a staging directory unless installing for real.
include(GNUInstallDirs)

set(zarn_default_unit_dir "lib/systemd/system")
pkg_get_variable(zarn_pkg_unit_dir systemd systemdsystemunitdir)
if(zarn_pkg_unit_dir)
  set(zarn_default_unit_dir "${zarn_pkg_unit_dir}")
endif()
set(ZARN_SYSTEMD_UNIT_DIR "${zarn_default_unit_dir}"
    CACHE STRING "Directory of the systemd system units (pkg-config systemd systemdsystemunitdir)")

# `cmake --install` and `cpack` build what they install first (nothing, when the build is up to
# date), so that a package never holds stale programs or lacks the man pages: the demo, for one,
# builds only the two programs.
install(CODE "
  execute_process(COMMAND \"${CMAKE_COMMAND}\" --build \"${CMAKE_BINARY_DIR}\"
                          --target hub zarn man_pages RESULT_VARIABLE zarn_build_result)
  if(NOT zarn_build_result EQUAL 0)
    message(FATAL_ERROR \"building hub, zarn and the man pages failed: \${zarn_build_result}\")
  endif()")
install(TARGETS hub zarn RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The units name the programs by their installed paths, which are known only when installing
# (cpack installs with the prefix /usr): each unit is made from its template then, and copied.
foreach(unit zarn-hub.service zarn@.service)
  install(CODE "
    set(ZARN_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/dist/systemd/${unit}.in\"
                   \"${CMAKE_BINARY_DIR}/dist/${unit}\" @ONLY)")
  install(FILES ${CMAKE_BINARY_DIR}/dist/${unit} DESTINATION ${ZARN_SYSTEMD_UNIT_DIR})
endforeach()

# Man pages are installed gzipped, as Debian keeps them.
set(zarn_man_gz "")
foreach(page hub.1 zarn.8)
  string(REGEX REPLACE ".*\\." "" section ${page})
  set(gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
  add_custom_command(
    OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "gzip -9 -n -c \"$0\" > \"$1\"" ${PROJECT_SOURCE_DIR}/man/${page} ${gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/${page}
    VERBATIM)
  list(APPEND zarn_man_gz ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${zarn_man_gz})

install(FILES ${PROJECT_SOURCE_DIR}/dist/examples/hub.env ${PROJECT_SOURCE_DIR}/dist/examples/office.env
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/dist/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# --- the Debian package ----------------------------------------------------------------------
find_program(ZARN_DPKG dpkg)
set(zarn_deb_arch amd64)
if(ZARN_DPKG)
  execute_process(COMMAND ${ZARN_DPKG} --print-architecture OUTPUT_VARIABLE zarn_deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zarn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "zarn maintainers <zarn@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "peer-to-peer layer-3 VPN: the hub and the node")
# The control file's Description is the summary line and then this text; string(CONCAT) keeps
# the semicolons, which a list would take for separators.
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "zarn links Linux hosts into private /24 networks over encrypted UDP.\n"
       "The hub (a small HTTPS web application over SQLite, with automatic ACME\n"
       "certificates) keeps the networks and their peers; the zarn node on each\n"
       "member host opens a TUN interface and builds a link to every other peer:\n"
       "direct, hole-punched through NAT, or through a relay peer.\n"
       "Nothing is enabled or started on installation; see zarn(8) and hub(1).")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${zarn_deb_arch})
set(CPACK_DEBIAN_FILE_NAME "zarn_${PROJECT_VERSION}_${zarn_deb_arch}.deb")
# The libraries' packages come from dpkg-shlibdeps (dpkg-dev).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Certificates of the ACME authority (hub) and of a hub served over HTTPS (node).
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd")
# Debian's package hub ships another /usr/bin/hub.
set(CPACK_DEBIAN_PACKAGE_CONFLICTS "hub")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/dist/debian/postinst ${PROJECT_SOURCE_DIR}/dist/debian/prerm
    ${PROJECT_SOURCE_DIR}/dist/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
# Only the installed programs, units, man pages and examples: the tests install nothing.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};zarn;ALL;/")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_FILE_NAME "zarn_${PROJECT_VERSION}_${zarn_deb_arch}")
include(CPack)
