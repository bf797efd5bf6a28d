# `make package`: one Debian package with everything `cmake --install` puts in
# place (the library, its headers, CMake package and pkg-config file, and the
# tools when they are built). Include after every install rule is declared.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantorcore9)
set(CPACK_PACKAGE_VENDOR "Vantor-Core9 developers")
set(CPACK_PACKAGE_CONTACT "Vantor-Core9 developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "PLC communication driver over a half-duplex serial link")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
    "A shared library with plain C exports that a host program loads to poll PLCs\n"
    "over a half-duplex serial link (Modbus RTU and a checksum-framed variant),\n"
    "with its headers, CMake package and pkg-config file.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_STRIP_FILES ON)
# Run-time dependencies come from the binaries themselves; building against the
# headers needs Qt 5 Core's own headers as well.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qtbase5-dev)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE i386)
endif()
include(CPack)
