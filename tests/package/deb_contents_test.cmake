# Builds the Debian package into a scratch directory and checks with dpkg-deb
# that it holds the library with its soname links, the headers, the CMake
# package, a pkg-config file for /usr, the tools that were built, and declared
# run-time dependencies.
cmake_policy(SET CMP0057 NEW) # if(IN_LIST)
foreach(var CPACK_CONFIG WORK_DIR DPKG_DEB LIBDIR INCLUDEDIR BINDIR VERSION)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "deb_contents_test: ${var} is not set")
    endif()
endforeach()

function(dpkg_deb out)
    execute_process(COMMAND ${DPKG_DEB} ${ARGN} RESULT_VARIABLE status
                    OUTPUT_VARIABLE text ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-deb ${ARGN} failed: ${error}")
    endif()
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Collects every mismatch, so that one run names all that is wrong.
function(expect_match text regex what)
    if(NOT text MATCHES "${regex}")
        set_property(GLOBAL APPEND_STRING PROPERTY failures "\n  ${what}")
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_CPACK_COMMAND} --config ${CPACK_CONFIG} -B ${WORK_DIR}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(GLOB debs ${WORK_DIR}/*.deb)
list(LENGTH debs deb_count)
if(NOT status EQUAL 0 OR NOT deb_count EQUAL 1)
    message(FATAL_ERROR "cpack made no single package (status ${status}):\n${out}")
endif()

dpkg_deb(contents --contents ${debs})
set(lib ./usr/${LIBDIR}/libvantorcore9.so)
# Each entry: "-" and a regular file, or "l" and "link -> target".
set(expected_entries
    "- ${lib}.${VERSION}"
    "l ${lib}.1 -> libvantorcore9.so.${VERSION}"
    "l ${lib} -> libvantorcore9.so.1"
    "- ./usr/${INCLUDEDIR}/vantorcore9/vantorcore9.h"
    "- ./usr/${INCLUDEDIR}/vantorcore9/records.h"
    "- ./usr/${LIBDIR}/cmake/VantorCore9/VantorCore9Config.cmake"
    "- ./usr/${LIBDIR}/cmake/VantorCore9/VantorCore9ConfigVersion.cmake"
    "- ./usr/${LIBDIR}/cmake/VantorCore9/VantorCore9Targets.cmake"
    "- ./usr/${LIBDIR}/pkgconfig/vantorcore9.pc")
string(REPLACE "," ";" tools "${TOOLS}")
foreach(tool IN LISTS tools)
    if(tool)
        list(APPEND expected_entries "- ./usr/${BINDIR}/${tool}")
    endif()
endforeach()
# The gateway's service template comes with the host.
if("vantor-poll" IN_LIST tools)
    list(APPEND expected_entries "- ./usr/lib/systemd/system/vantor-poll@.service")
endif()
foreach(entry IN LISTS expected_entries)
    string(SUBSTRING "${entry}" 0 1 type)
    string(SUBSTRING "${entry}" 2 -1 name)
    string(REGEX REPLACE "([.+])" "\\\\\\1" name_pattern "${name}")
    expect_match("${contents}" "(^|\n)${type}[^\n]* ${name_pattern}\n" "missing entry: ${entry}")
endforeach()

dpkg_deb(depends --field ${debs} Depends)
expect_match("${depends}" "(^|, )libqt5core5a( |,|\n)" "Depends lacks libqt5core5a: ${depends}")
if("vantor-poll" IN_LIST tools)
    expect_match("${depends}" "(^|, )libmosquitto1( |,|\n)" "Depends lacks libmosquitto1: ${depends}")
    # The unit runs the packaged program, not one under the build's prefix.
    execute_process(COMMAND ${DPKG_DEB} --fsys-tarfile ${debs} OUTPUT_FILE ${WORK_DIR}/unit.tar)
    execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${WORK_DIR}/unit.tar
                            ./usr/lib/systemd/system/vantor-poll@.service
                    WORKING_DIRECTORY ${WORK_DIR})
    file(READ ${WORK_DIR}/usr/lib/systemd/system/vantor-poll@.service unit)
    expect_match("${unit}" "\nExecStart=/usr/${BINDIR}/vantor-poll --config /etc/vantor-poll/%i.json\n"
                 "unit does not run /usr/${BINDIR}/vantor-poll:\n${unit}")
endif()
dpkg_deb(shlibs --info ${debs} shlibs)
expect_match("${shlibs}" "^libvantorcore9 1 " "shlibs does not name soname 1: ${shlibs}")

# The pkg-config file must name the package's own prefix, not the build's.
execute_process(COMMAND ${DPKG_DEB} --fsys-tarfile ${debs} OUTPUT_FILE ${WORK_DIR}/files.tar)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${WORK_DIR}/files.tar
                        ./usr/${LIBDIR}/pkgconfig/vantorcore9.pc
                WORKING_DIRECTORY ${WORK_DIR})
file(READ ${WORK_DIR}/usr/${LIBDIR}/pkgconfig/vantorcore9.pc pc)
expect_match("${pc}" "(^|\n)prefix=/usr\n" "pkg-config file is not for /usr:\n${pc}")

get_property(failures GLOBAL PROPERTY failures)
if(failures)
    message(FATAL_ERROR "package ${debs}:${failures}\ncontents:\n${contents}")
endif()
