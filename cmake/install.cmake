# What `cmake --install` puts in place, relative to the prefix; the Debian
# package (scripts/package) holds the same, installed with the prefix /usr.
#   libexec/mwcgi/mwcgi  the gateway: not a command, but the program that a
#                        CGI directory links (or copies) under each client's
#                        name; not in a CGI directory itself, where it would
#                        answer under its own name
#   sbin/mwfcgi          the FastCGI front end, a daemon for systemd or
#                        spawn-fcgi
#   bin/mwcgi-check      the check of clients.ini, for any user (it only
#                        reads; monitoring scripts run it unprivileged)
#   lib/systemd/system   mwfcgi's socket and service templates, one instance
#                        per client, none enabled
#   share/doc/mwcgi      README.md, docs/*.md, examples/clients.ini
#   share/man            mwcgi(8), mwcgi-check(8), mwfcgi(8), clients.ini(5)
include(GNUInstallDirs)

set(MW_GATEWAY_INSTALL_DIR ${CMAKE_INSTALL_LIBEXECDIR}/mwcgi)
set(MW_UNIT_INSTALL_DIR lib/systemd/system)
install(TARGETS mwcgi DESTINATION ${MW_GATEWAY_INSTALL_DIR})
install(TARGETS mwfcgi DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS mwcgi-check DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit files of examples/systemd name the package's paths; an install
# elsewhere gets its own.
foreach(unit mwfcgi@.socket mwfcgi@.service)
  set(source "${PROJECT_SOURCE_DIR}/examples/systemd/${unit}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  file(READ "${source}" text)
  string(REPLACE "/usr/sbin/mwfcgi" "${CMAKE_INSTALL_FULL_SBINDIR}/mwfcgi"
         text "${text}")
  string(REPLACE "/etc/marblewick" "${MW_CONFIG_DIR}" text "${text}")
  file(GENERATE OUTPUT "${PROJECT_BINARY_DIR}/systemd/${unit}" CONTENT "${text}")
  install(FILES "${PROJECT_BINARY_DIR}/systemd/${unit}"
          DESTINATION ${MW_UNIT_INSTALL_DIR})
endforeach()

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
        FILES_MATCHING PATTERN "*.md")
install(FILES examples/clients.ini DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

add_subdirectory(man)

# The version, for scripts/package.
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/version"
     CONTENT "${PROJECT_VERSION}\n")
