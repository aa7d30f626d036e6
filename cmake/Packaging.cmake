# Installation of the daemon, the tools, the unit and the documents (component "helper"),
# and the Debian packages made from the components with `cpack -G DEB`:
#   quillfen-helper                 component helper: daemon, tools, unit, manual pages
#                                   and the client's shared library
#   libquillfen-helper-client-dev   component dev: header, static library, CMake and
#                                   pkg-config files
include(GNUInstallDirs)

# Debian 12 keeps system units in /lib/systemd/system; under another prefix (such as
# /usr/local) systemd still finds PREFIX/lib/systemd/system.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(quillfen_unit_dir_default /lib/systemd/system)
else()
  set(quillfen_unit_dir_default ${CMAKE_INSTALL_PREFIX}/lib/systemd/system)
endif()
set(QUILLFEN_SYSTEMD_UNIT_DIR ${quillfen_unit_dir_default} CACHE PATH
    "Where the systemd unit quillfen-helper.service is installed")
set(QUILLFEN_PACKAGE_MAINTAINER "Quillfen developers <helper@quillfen.invalid>" CACHE STRING
    "Maintainer field of the Debian packages")

install(TARGETS quillfen-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR} COMPONENT helper)
install(TARGETS quillfen-codesign quillfen-helper-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT helper)
# The diagnosis tool is root's, run where the daemon runs: on root's PATH, beside the daemon's
# package.
install(TARGETS quillfen-helper-check RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
        COMPONENT helper)

# The unit in contrib/ names the daemon where a hand install puts it; the installed one
# names it where this install does.
file(READ ${PROJECT_SOURCE_DIR}/contrib/quillfen-helper.service quillfen_unit)
string(REPLACE "ExecStart=/usr/local/libexec/quillfen-helper"
               "ExecStart=${CMAKE_INSTALL_FULL_LIBEXECDIR}/quillfen-helper" quillfen_unit
               "${quillfen_unit}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/quillfen-helper.service
     CONTENT "${quillfen_unit}")
install(FILES ${CMAKE_BINARY_DIR}/packaging/quillfen-helper.service
        DESTINATION ${QUILLFEN_SYSTEMD_UNIT_DIR} COMPONENT helper)

# Debian's own package version: upstream version, then the packaging revision.
set(QUILLFEN_DEB_VERSION ${PROJECT_VERSION}-1)
string(TIMESTAMP QUILLFEN_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
foreach(package_component quillfen-helper:helper libquillfen-helper-client-dev:dev)
  string(REPLACE ":" ";" pair ${package_component})
  list(GET pair 0 QUILLFEN_DEB_PACKAGE)
  list(GET pair 1 component)
  configure_file(${PROJECT_SOURCE_DIR}/contrib/debian/changelog.in
                 ${CMAKE_BINARY_DIR}/packaging/${QUILLFEN_DEB_PACKAGE}/changelog.Debian @ONLY)
  set(doc_dir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${QUILLFEN_DEB_PACKAGE})
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/debian/copyright DESTINATION ${doc_dir}
          COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/debian/${QUILLFEN_DEB_PACKAGE}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME ${QUILLFEN_DEB_PACKAGE} COMPONENT ${component})
  install(CODE "execute_process(COMMAND gzip -9n -c
      \"${CMAKE_BINARY_DIR}/packaging/${QUILLFEN_DEB_PACKAGE}/changelog.Debian\"
      OUTPUT_FILE \"${CMAKE_BINARY_DIR}/packaging/${QUILLFEN_DEB_PACKAGE}/changelog.Debian.gz\")"
          COMPONENT ${component})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/${QUILLFEN_DEB_PACKAGE}/changelog.Debian.gz
          DESTINATION ${doc_dir} COMPONENT ${component})
endforeach()

# A production package says in its description, as the build says in its warning,
# when it was built without a trust anchor.
set(quillfen_helper_summary "privileged helper that runs tools as root for Quillfen")
set(quillfen_anchor_note "")
if(NOT QUILLFEN_TRUST_ANCHOR)
  set(quillfen_helper_summary "${quillfen_helper_summary} (no trust anchor)")
  set(quillfen_anchor_note
      "\n.\nThis build has no trust anchor (QUILLFEN_TRUST_ANCHOR was not set): its\n"
      "daemon trusts no signing chain and refuses every caller.")
  string(JOIN "" quillfen_anchor_note ${quillfen_anchor_note})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillfen-helper)
set(CPACK_PACKAGE_VENDOR "Quillfen")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${QUILLFEN_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL helper dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps names the Debian 12 libraries that the binaries link (libc6, libssl3,
# libstdc++6, libgcc-s1), with the versions their symbols need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_HELPER_PACKAGE_NAME quillfen-helper)
set(CPACK_DEBIAN_HELPER_PACKAGE_SECTION admin)
# CPack indents every line after the summary by one space itself: "." is an empty line.
set(CPACK_DEBIAN_HELPER_DESCRIPTION
    "${quillfen_helper_summary}
quillfen-helper runs command-line tools as root on behalf of one client
application, quillfen, over a Unix-domain socket. It serves a connection only
when the code signature of the process at the other end verifies to a trust
anchor built into the daemon and meets the client's requirement.
.
This package holds the daemon with its systemd unit (enabled on install), the
signing tool quillfen-codesign, the client tool quillfen-helper-client, the
client library's shared object and the manual pages.${quillfen_anchor_note}")
set(quillfen_control_extra
    ${PROJECT_SOURCE_DIR}/contrib/debian/postinst
    ${PROJECT_SOURCE_DIR}/contrib/debian/prerm
    ${PROJECT_SOURCE_DIR}/contrib/debian/postrm)
if(TARGET quillfen_helper_client_shared)
  list(APPEND quillfen_control_extra ${PROJECT_SOURCE_DIR}/contrib/debian/triggers)
endif()
set(CPACK_DEBIAN_HELPER_PACKAGE_CONTROL_EXTRA ${quillfen_control_extra})
set(CPACK_DEBIAN_HELPER_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libquillfen-helper-client-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# The CMake package names the shared library, which quillfen-helper holds.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "quillfen-helper (= ${QUILLFEN_DEB_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "client library for quillfen-helper (development files)
libquillfen-helper-client is the C++20 library through which the Quillfen
application talks to quillfen-helper: ping, version, restart and exec, with
every failure returned as a value.
.
This package holds the header <quillfen/helper_client.h>, the static library,
the CMake package (find_package(QuillfenHelperClient)) and the pkg-config file.")

# cpack says it too, for a package made from a build that was not told of the warning.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/packaging/CPackProjectConfig.cmake)
file(WRITE ${CPACK_PROJECT_CONFIG_FILE}
     "if(\"${QUILLFEN_TRUST_ANCHOR}\" STREQUAL \"\")
  message(WARNING \"QUILLFEN_TRUST_ANCHOR was not set: the packaged quillfen-helper trusts \"
                  \"no signing chain and refuses every caller.\")
endif()
")
include(CPack)
