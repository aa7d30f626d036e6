# Installation of the daemon, the tools, the unit and the manual pages (component
# "helper"; the client library's parts are in src/client/). debian/ builds the packages
# from a plain install of everything.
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

install(TARGETS quillfen-helper RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR} COMPONENT helper)
install(TARGETS quillfen-codesign quillfen-helper-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        COMPONENT helper)
# The diagnosis tool is run by root where the daemon runs.
install(TARGETS quillfen-helper-check RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR}
        COMPONENT helper)

# The unit in contrib/ names the daemon where a hand install puts it; the installed one
# names it where this install does.
file(READ ${PROJECT_SOURCE_DIR}/contrib/quillfen-helper.service quillfen_unit)
string(REPLACE "ExecStart=/usr/local/libexec/quillfen-helper"
               "ExecStart=${CMAKE_INSTALL_FULL_LIBEXECDIR}/quillfen-helper" quillfen_unit
               "${quillfen_unit}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/install/quillfen-helper.service
     CONTENT "${quillfen_unit}")
install(FILES ${CMAKE_BINARY_DIR}/install/quillfen-helper.service
        DESTINATION ${QUILLFEN_SYSTEMD_UNIT_DIR} COMPONENT helper)
