# Renders each page with every groff warning on; any warning, error or failed
# run fails the test, naming the page.
foreach(var GROFF PAGES)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "render_test: ${var} is not set")
    endif()
endforeach()

set(failures "")
foreach(page IN LISTS PAGES)
    execute_process(COMMAND ${GROFF} -ww -z -man ${page}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT err STREQUAL "")
        string(APPEND failures "\n${page} (status ${status}):\n${err}")
    endif()
endforeach()
if(failures)
    message(FATAL_ERROR "groff warns:${failures}")
endif()
