# The Debian package of what cmake/install.cmake installs, built by
# `cpack -G DEB` in the build directory: the control fields, and the
# copyright file and changelog that Debian's policy asks every package for,
# made from LICENSE and project(VERSION) so that neither is written twice.

set(MQ_PACKAGE_MAINTAINER "the mqfeed and mqtap authors"
    CACHE STRING "Maintainer named in the Debian package; a distributor puts their own name and address")
set(CPACK_PACKAGE_CONTACT ${MQ_PACKAGE_MAINTAINER})
# The project publishes no mail address; the changelog's trailer has a place
# for one, which stays empty then.
set(lintian_overrides ${PROJECT_BINARY_DIR}/debian/lintian/${package_name})
if(MQ_PACKAGE_MAINTAINER MATCHES "<.*>$")
  set(changelog_signer ${MQ_PACKAGE_MAINTAINER})
  file(REMOVE ${lintian_overrides})
else()
  set(changelog_signer "${MQ_PACKAGE_MAINTAINER} <>")
  # Lintian wants the address Debian's maintainers give; its overrides say
  # why there is none. Only a /usr install, the package's, is linted.
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/lintian-overrides.in ${lintian_overrides} @ONLY)
  install_by_prefix(share/lintian/overrides "" ${lintian_overrides})
endif()

# copyright: LICENSE's holders and permission notice in the machine-readable
# format (a continuation line starts with a space, an empty one is " .").
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX MATCH "Copyright \\(c\\) ([^\n]*)" copyright_line "${license}")
set(copyright_holders ${CMAKE_MATCH_1})
string(FIND "${license}" "Permission is hereby granted" notice_start)
string(SUBSTRING "${license}" ${notice_start} -1 license_text)
string(STRIP "${license_text}" license_text)
string(REPLACE "\n" "\n " license_text " ${license_text}")
string(REPLACE "\n \n" "\n .\n" license_text "${license_text}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/copyright.in ${PROJECT_BINARY_DIR}/debian/copyright @ONLY)

# changelog: one entry, the project's version, dated today (or at
# SOURCE_DATE_EPOCH, for a build that makes the same bytes again).
string(TIMESTAMP changelog_date "%a, %d %b %Y 00:00:00 +0000" UTC)
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
gzip_at_build(debian_changelog ${PROJECT_BINARY_DIR}/debian/changelog ${PROJECT_BINARY_DIR}/doc/changelog.gz)

install(FILES ${PROJECT_BINARY_DIR}/debian/copyright ${PROJECT_BINARY_DIR}/doc/changelog.gz
        DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${package_name})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MQTT command-line clients for shell pipelines")
set(CPACK_PACKAGE_DESCRIPTION [[
mqfeed publishes its standard input to an MQTT server: one message per
line, per chunk of bytes, per line of JSON or the whole input. mqtap
subscribes to a topic filter and writes each message to its standard
output, as its payload or as a line of JSON. Both speak MQTT 3.1.1 and 5
over TCP, TLS and WebSockets, and can keep their session and try a lost
server again.]])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_STRIP_FILES ON)

# dpkg-shlibdeps (from dpkg-dev) reads the real dependencies off the
# binaries and adds them to the ones named here; without it, name the
# libraries the programs link against. It cannot see libssl3: the library
# loads it with dlopen for TLS connections.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libssl3 | libssl3t64")
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libssl3")
endif()

include(CPack)
