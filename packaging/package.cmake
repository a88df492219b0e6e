# The Debian package servidor-korvanta, built by scripts/package with CPack: the server in /usr/sbin, its
# systemd units (the service and the socket that holds its port), the template of its environment file in
# /etc/servidor-korvanta (a conffile) and the operator guide. The maintainer scripts in packaging/debian/
# create the service user and enable the units.

# Where the server looks for APPSRVKORVANTA.INI when KORVANTA_CONFIG_DIR is not set. The package build
# sets /etc/servidor-korvanta, so that an operator's "ServidorKorvanta --configure ..." writes the file the
# service reads; other builds keep the file beside the binary.
set(KORVANTA_DEFAULT_CONFIG_DIR "" CACHE STRING
    "Folder of APPSRVKORVANTA.INI when KORVANTA_CONFIG_DIR is not set (empty: the binary's folder)")
set_property(SOURCE app/Startup.cpp APPEND PROPERTY COMPILE_DEFINITIONS
             KORVANTA_DEFAULT_CONFIG_DIR="${KORVANTA_DEFAULT_CONFIG_DIR}")

set(KORVANTA_PACKAGE_MAINTAINER "ServidorKorvanta maintainers <maintainers@korvanta.invalid>" CACHE STRING
    "Maintainer field of the Debian package")

install(TARGETS ServidorKorvanta RUNTIME DESTINATION sbin)
install(FILES packaging/servidor-korvanta.service packaging/servidor-korvanta.socket DESTINATION /lib/systemd/system)
install(FILES packaging/servidor-korvanta.env DESTINATION /etc/servidor-korvanta
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
# fail2ban's filter and jail for the server's guessing lines: inert until fail2ban is installed.
install(FILES packaging/fail2ban/filter.d/servidor-korvanta.conf DESTINATION /etc/fail2ban/filter.d)
install(FILES packaging/fail2ban/jail.d/servidor-korvanta.conf DESTINATION /etc/fail2ban/jail.d)
install(FILES README.md docs/operations.md docs/openapi.yaml DESTINATION share/doc/servidor-korvanta)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME servidor-korvanta)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${KORVANTA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "application server of the Korvanta Mobile field app")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
       "ServidorKorvanta serves the Korvanta Mobile field app over HTTP with JSON bodies behind Basic\n"
       "authentication, working on the farm-management PostgreSQL database of the office system: users\n"
       "and sign-in, reference lists, occurrences with photos and field applications. It runs as the\n"
       "systemd service servidor-korvanta; see /usr/share/doc/servidor-korvanta/operations.md.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the binary links (libpq, Boost, OpenSSL, zlib, prometheus-cpp, libsystemd) come from dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, init-system-helpers")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "postgresql, pgbouncer, fail2ban, python3-systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postinst;${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/prerm;${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/postrm;${CMAKE_CURRENT_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
