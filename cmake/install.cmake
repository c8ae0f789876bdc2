# Install rules for both programs and their manual pages, and the Debian
# package built from them by `cpack` in the build directory.

install(TARGETS mqfeed mqtap RUNTIME DESTINATION bin)
install(FILES ${PROJECT_SOURCE_DIR}/man/mqfeed.1 ${PROJECT_SOURCE_DIR}/man/mqtap.1
        DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mqfeed-mqtap)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "mqfeed-mqtap maintainers <maintainers@users.noreply.c-seed-1f57f883.example>"
    CACHE STRING "Maintainer named in the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "MQTT command-line clients for shell pipelines")
set(CPACK_PACKAGE_DESCRIPTION [[
mqfeed publishes its standard input to an MQTT 3.1.1 server, one message
per line or chunk of bytes; mqtap writes the messages of a topic filter to
its standard output. Made for shell pipelines; plain TCP or TLS.]])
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
