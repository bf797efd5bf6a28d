# The manual pages in docs/man, compressed at build time as Debian installs
# them (gzip -9n: no name or time stamp, so the build is reproducible) and
# installed under the man directory: the library's page with the development
# files, the tools' pages with the tools.
find_program(VANTOR_GZIP gzip REQUIRED)

set(vantor_man_pages docs/man/vantorcore9.3)
if(VANTOR_BUILD_TOOLS)
    list(APPEND vantor_man_pages docs/man/vantor-poll.1 docs/man/vantor-sim.1)
endif()
set(vantor_man_component_1 tools)
set(vantor_man_component_3 development)

set(vantor_compressed_pages "")
foreach(page IN LISTS vantor_man_pages)
    get_filename_component(name ${page} NAME)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
    set(compressed ${PROJECT_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${compressed}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
        COMMAND ${VANTOR_GZIP} -9n -c ${PROJECT_SOURCE_DIR}/${page} > ${compressed}
        DEPENDS ${PROJECT_SOURCE_DIR}/${page}
        COMMENT "Compressing manual page ${name}"
        VERBATIM)
    install(FILES ${compressed} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
            COMPONENT ${vantor_man_component_${section}})
    list(APPEND vantor_compressed_pages ${compressed})
endforeach()
add_custom_target(vantor_man_pages ALL DEPENDS ${vantor_compressed_pages})
