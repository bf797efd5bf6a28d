# Fails unless the library's defined dynamic symbols are exactly the expected ones.
execute_process(COMMAND ${NM} -D --defined-only --format=just-symbols ${LIBRARY}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" actual "${symbols}")
list(FILTER actual EXCLUDE REGEX "^$")
list(SORT actual)
file(STRINGS ${EXPECTED} expected)
list(SORT expected)
if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "exported symbols differ\n expected: ${expected}\n actual:   ${actual}")
endif()
