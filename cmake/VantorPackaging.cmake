# `make package`: Debian packages of everything `cmake --install` puts in place,
# split the way Debian splits a library (include after every install rule):
#
#   libvantorcore9-1    component runtime: the shared library
#   libvantorcore9-dev  component development: headers, the .so link, the CMake
#                       package, the pkg-config file, vantorcore9(3), the host
#                       guide and the example hosts
#   vantorcore9-tools   component tools: vantor-poll and vantor-sim with their
#                       manual pages (every install rule under tools/)
#
# Each package has its copyright and changelog; binaries are stripped and their
# debug symbols left out. `make package` runs lintian on the result.
set(VANTOR_MAINTAINER "Vantor-Core9 developers <developers@vantor-core9.example>")
set(VANTOR_PACKAGE_VERSION ${PROJECT_VERSION})

set(vantor_packages runtime libvantorcore9-1 development libvantorcore9-dev)
if(VANTOR_BUILD_TOOLS)
    list(APPEND vantor_packages tools vantorcore9-tools)
endif()

# The changelog, compressed as Debian keeps it (gzip -9n: no name, no time).
set(vantor_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${vantor_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND ${VANTOR_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${vantor_changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog
    VERBATIM)
add_custom_target(vantor_changelog ALL DEPENDS ${vantor_changelog})

set(CPACK_COMPONENTS_ALL "")
while(vantor_packages)
    list(POP_FRONT vantor_packages component package)
    list(APPEND CPACK_COMPONENTS_ALL ${component})
    string(TOUPPER ${component} COMPONENT)
    set(CPACK_DEBIAN_${COMPONENT}_PACKAGE_NAME ${package})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${vantor_changelog}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}
            COMPONENT ${component})
endwhile()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGE_NAME vantorcore9)
set(CPACK_PACKAGE_VENDOR "Vantor-Core9 developers")
set(CPACK_PACKAGE_CONTACT "${VANTOR_MAINTAINER}")
# Each package's description below starts with its own summary line.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VANTOR_MAINTAINER}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()

set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_MULTIARCH same)
# Only the runtime package holds a shared library, so only it gets shlibs.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ldconfig runs from a trigger, once per dpkg run; the maintainer scripts of
# our own replace those CPack would write to call it.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/triggers
    ${PROJECT_SOURCE_DIR}/packaging/postinst
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
# lintian overrides, one file per package with a reason for each.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/libvantorcore9-1
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        COMPONENT runtime)
string(CONCAT CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "PLC communication driver over a half-duplex serial link\n"
    "A shared library with plain C exports that a host program loads to poll\n"
    "programmable logic controllers over a half-duplex serial link: Modbus RTU\n"
    "requests and a checksum-framed variant, block reads compiled from the\n"
    "host's variables, retries, a local copy of PLC memory and queued writes.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_MULTIARCH same)
# The public header includes Qt 5 Core's.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
    "libvantorcore9-1 (= ${VANTOR_PACKAGE_VERSION}), qtbase5-dev")
string(CONCAT CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "PLC communication driver over a serial link - development files\n"
    "The headers, CMake package and pkg-config file of the Vantor-Core9 driver\n"
    "library, its manual page, the host guide and two example hosts.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
# vantor-poll loads the library with dlopen, which no dependency scan sees.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libvantorcore9-1 (= ${VANTOR_PACKAGE_VERSION})")
string(CONCAT CPACK_COMPONENT_TOOLS_DESCRIPTION
    "PLC communication driver over a serial link - host and simulated PLC\n"
    "vantor-poll polls PLCs on a serial port through the Vantor-Core9 driver\n"
    "and shows their values, station health and statistics, or runs as an MQTT\n"
    "gateway (a systemd template unit is included); vantor-sim is a\n"
    "simulated PLC with several stations on a pseudo-terminal or serial port,\n"
    "with live values and fault injection.")
include(CPack)
