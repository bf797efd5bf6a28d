# What `cmake --install` puts beside the library (whose own rule is in
# src/): the public headers, a CMake package and a pkg-config file.
include(CMakePackageConfigHelpers)

install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vantorcore9
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(VANTOR_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/VantorCore9)
install(EXPORT VantorCore9Targets
        NAMESPACE VantorCore9::
        DESTINATION ${VANTOR_CMAKE_PACKAGE_DIR})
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
        DESTINATION ${VANTOR_CMAKE_PACKAGE_DIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/install-pkgconfig.cmake.in
               ${PROJECT_BINARY_DIR}/install-pkgconfig.cmake @ONLY)
install(SCRIPT ${PROJECT_BINARY_DIR}/install-pkgconfig.cmake)
