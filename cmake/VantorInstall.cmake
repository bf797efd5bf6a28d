# What `cmake --install` puts beside the library (whose own rule is in
# src/): the public headers, a CMake package, a pkg-config file, the host
# guide and the example hosts, all of them the development component.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vantorcore9
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development)

set(VANTOR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VantorCore9)
install(EXPORT VantorCore9Targets
        NAMESPACE VantorCore9::
        DESTINATION ${VANTOR_CMAKE_PACKAGE_DIR}
        COMPONENT development)
configure_package_config_file(
    ${CMAKE_CURRENT_LIST_DIR}/VantorCore9Config.cmake.in
    ${PROJECT_BINARY_DIR}/VantorCore9Config.cmake
    INSTALL_DESTINATION ${VANTOR_CMAKE_PACKAGE_DIR})
# The version check also refuses a package built for another pointer width,
# so a 64-bit consumer never picks up the 32-bit library or the reverse.
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/VantorCore9ConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES
            ${PROJECT_BINARY_DIR}/VantorCore9Config.cmake
            ${PROJECT_BINARY_DIR}/VantorCore9ConfigVersion.cmake
        DESTINATION ${VANTOR_CMAKE_PACKAGE_DIR}
        COMPONENT development)

configure_file(${CMAKE_CURRENT_LIST_DIR}/install-pkgconfig.cmake.in
               ${PROJECT_BINARY_DIR}/install-pkgconfig.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/install-pkgconfig.cmake COMPONENT development)

set(VANTOR_DEV_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/libvantorcore9-dev)
install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md
        DESTINATION ${VANTOR_DEV_DOCDIR}
        COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/examples/minimal_host.cpp
        DESTINATION ${VANTOR_DEV_DOCDIR}/examples
        COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/linked_host
        DESTINATION ${VANTOR_DEV_DOCDIR}/examples
        COMPONENT development)
