# Builds the Debian packages into a scratch directory and checks them: each
# package holds its own part (the library with its soname link; the headers,
# development link, CMake package, pkg-config file for /usr, manual page,
# guide and examples; the tools that were built with their pages, the
# gateway's unit, its device templates and the udev rule for USB adapters), declares
# its dependencies, and carries its copyright and changelog; together they
# hold every file `cmake --install` puts in place, each in one package only;
# and lintian passes them.
foreach(var CPACK_CONFIG BUILD_TREE WORK_DIR DPKG_DEB LINTIAN_VERDICT LIBDIR INCLUDEDIR BINDIR
            MANDIR VERSION)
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
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cpack failed (status ${status}):\n${out}")
endif()

set(lib ./usr/${LIBDIR}/libvantorcore9.so)
set(dev_doc ./usr/share/doc/libvantorcore9-dev)
# Each entry: "-" and a regular file, or "l" and "link -> target".
set(packages libvantorcore9-1 libvantorcore9-dev)
set(libvantorcore9-1_entries
    "- ${lib}.${VERSION}"
    "l ${lib}.1 -> libvantorcore9.so.${VERSION}")
set(libvantorcore9-dev_entries
    "l ${lib} -> libvantorcore9.so.1"
    "- ./usr/${INCLUDEDIR}/vantorcore9/vantorcore9.h"
    "- ./usr/${INCLUDEDIR}/vantorcore9/records.h"
    "- ./usr/${LIBDIR}/cmake/VantorCore9/VantorCore9Config.cmake"
    "- ./usr/${LIBDIR}/cmake/VantorCore9/VantorCore9ConfigVersion.cmake"
    "- ./usr/${LIBDIR}/cmake/VantorCore9/VantorCore9Targets.cmake"
    "- ./usr/${LIBDIR}/pkgconfig/vantorcore9.pc"
    "- ./usr/${MANDIR}/man3/vantorcore9.3.gz"
    "- ${dev_doc}/host-guide.md"
    "- ${dev_doc}/examples/minimal_host.cpp"
    "- ${dev_doc}/examples/linked_host/linked_host.cpp")
string(REPLACE "," ";" tools "${TOOLS}")
list(REMOVE_ITEM tools "")
if(tools)
    list(APPEND packages vantorcore9-tools)
    foreach(tool IN LISTS tools)
        list(APPEND vantorcore9-tools_entries
             "- ./usr/${BINDIR}/${tool}" "- ./usr/${MANDIR}/man1/${tool}.1.gz")
    endforeach()
endif()
set(unit usr/lib/systemd/system/vantor-poll@.service)
if(tools MATCHES "vantor-poll")
    # The gateway's service template, the example device templates and the
    # udev rule for USB serial adapters come with the host.
    list(APPEND vantorcore9-tools_entries "- ./${unit}"
         "- ./usr/lib/udev/rules.d/60-vantor-usb-serial-latency.rules")
    foreach(template energy-meter drive vantor-sim vantor-sim-tables)
        list(APPEND vantorcore9-tools_entries
             "- ./usr/share/vantor-poll/templates/${template}.json")
    endforeach()
endif()

file(GLOB debs RELATIVE ${WORK_DIR} ${WORK_DIR}/*.deb)
list(LENGTH debs deb_count)
list(LENGTH packages package_count)
if(NOT deb_count EQUAL package_count)
    message(FATAL_ERROR "cpack made ${debs}, not one package each of ${packages}:\n${out}")
endif()

set(unpacked ${WORK_DIR}/unpacked)
set(packaged_files "")
foreach(package IN LISTS packages)
    file(GLOB deb ${WORK_DIR}/${package}_${VERSION}_*.deb)
    if(NOT deb)
        set_property(GLOBAL APPEND_STRING PROPERTY failures "\n  no package ${package}")
        continue()
    endif()
    set(${package}_deb ${deb})
    list(APPEND ${package}_entries
         "- ./usr/share/doc/${package}/copyright" "- ./usr/share/doc/${package}/changelog.gz")
    dpkg_deb(contents --contents ${deb})
    foreach(entry IN LISTS ${package}_entries)
        string(SUBSTRING "${entry}" 0 1 type)
        string(SUBSTRING "${entry}" 2 -1 name)
        string(REGEX REPLACE "([.+])" "\\\\\\1" name_pattern "${name}")
        expect_match("${contents}" "(^|\n)${type}[^\n]* ${name_pattern}\n"
                     "${package} lacks ${entry}")
    endforeach()
    file(MAKE_DIRECTORY ${unpacked}/${package})
    dpkg_deb(ignored --extract ${deb} ${unpacked}/${package})
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${unpacked}/${package}
         ${unpacked}/${package}/*)
    list(APPEND packaged_files ${files})
endforeach()

dpkg_deb(depends --field ${libvantorcore9-1_deb} Depends)
expect_match("${depends}" "(^|, )libqt5core5a( |,|\n)" "library Depends lacks Qt: ${depends}")
dpkg_deb(shlibs --info ${libvantorcore9-1_deb} shlibs)
expect_match("${shlibs}" "^libvantorcore9 1 libvantorcore9-1 "
             "shlibs does not name soname 1 of libvantorcore9-1: ${shlibs}")
dpkg_deb(depends --field ${libvantorcore9-dev_deb} Depends)
expect_match("${depends}" "libvantorcore9-1 \\(= ${VERSION}\\)"
             "development Depends lacks the library: ${depends}")
if(tools)
    # vantor-poll loads the library with dlopen, which no dependency scan sees.
    dpkg_deb(depends --field ${vantorcore9-tools_deb} Depends)
    expect_match("${depends}" "libvantorcore9-1 \\(= ${VERSION}\\)"
                 "tools Depends lacks the library: ${depends}")
endif()
if(tools MATCHES "vantor-poll")
    expect_match("${depends}" "(^|, )libmosquitto1( |,|\n)" "tools Depends lacks libmosquitto1: ${depends}")
    expect_match("${depends}" "(^|, )libmicrohttpd12( |,|\n)" "tools Depends lacks libmicrohttpd12: ${depends}")
    # The unit runs the packaged program, not one under the build's prefix.
    file(READ ${unpacked}/vantorcore9-tools/${unit} unit_text)
    expect_match("${unit_text}" "\nExecStart=/usr/${BINDIR}/vantor-poll --config /etc/vantor-poll/%i.json\n"
                 "the unit does not run /usr/${BINDIR}/vantor-poll:\n${unit_text}")
    # The rule sets the timer of every USB serial adapter that has one.
    file(READ ${unpacked}/vantorcore9-tools/usr/lib/udev/rules.d/60-vantor-usb-serial-latency.rules
         rule_text)
    expect_match("${rule_text}"
                 "\nACTION==\"add\", SUBSYSTEM==\"usb-serial\", TEST==\"latency_timer\", ATTR{latency_timer}=\"1\"\n"
                 "the udev rule does not set the latency timer to 1 ms:\n${rule_text}")
endif()

# The pkg-config file must name the package's own prefix, not the build's.
file(READ ${unpacked}/libvantorcore9-dev/usr/${LIBDIR}/pkgconfig/vantorcore9.pc pc)
expect_match("${pc}" "(^|\n)prefix=/usr\n" "pkg-config file is not for /usr:\n${pc}")

# Every installed file in exactly one package: a file installed outside the
# packages' components would be left out of them without a word.
execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK_DIR}/installed
                        ${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix /usr
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE error)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "cmake --install failed: ${error}")
endif()
file(GLOB_RECURSE installed_files LIST_DIRECTORIES false RELATIVE ${WORK_DIR}/installed
     ${WORK_DIR}/installed/*)
set(unique_files ${packaged_files})
list(REMOVE_DUPLICATES unique_files)
if(NOT packaged_files STREQUAL unique_files)
    set_property(GLOBAL APPEND_STRING PROPERTY failures "\n  a file is in two packages")
endif()
set(not_packaged ${installed_files})
if(packaged_files)
    list(REMOVE_ITEM not_packaged ${packaged_files})
endif()
if(not_packaged)
    set_property(GLOBAL APPEND_STRING PROPERTY failures
                 "\n  installed but in no package: ${not_packaged}")
endif()

get_property(failures GLOBAL PROPERTY failures)
if(failures)
    message(FATAL_ERROR "packages in ${WORK_DIR}:${failures}")
endif()

file(GLOB debs ${WORK_DIR}/*.deb)
execute_process(COMMAND ${LINTIAN_VERDICT} ${debs} RESULT_VARIABLE status
                OUTPUT_VARIABLE verdict ERROR_VARIABLE verdict)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${verdict}")
endif()
message(STATUS "${verdict}")
