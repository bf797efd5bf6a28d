# Compares the long options a program's --help names anywhere in its text
# with the options its manual page gives an entry of their own: a tagged
# paragraph (.TP) whose tag line starts with the option. Each list must hold
# the other, so an option added to one and not the other fails here.
foreach(var PROGRAM PAGE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "options_test: ${var} is not set")
    endif()
endforeach()

execute_process(COMMAND ${PROGRAM} --help RESULT_VARIABLE status OUTPUT_VARIABLE help
                ERROR_VARIABLE err)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed (${status}): ${err}")
endif()
string(REGEX MATCHALL "--[a-z][a-z0-9-]*" help_options "${help}")
list(REMOVE_DUPLICATES help_options)

file(STRINGS ${PAGE} lines)
set(page_options "")
set(after_tp FALSE)
foreach(line IN LISTS lines)
    if(after_tp)
        # The tag line: ".B \-\-name", ".BI \-\-name \" value\"",
        # ".BR \-\-help \", \" \-h" and the like; every long option in it.
        string(REPLACE "\\-" "-" plain "${line}")
        string(REGEX MATCHALL "--[a-z][a-z0-9-]*" tagged "${plain}")
        list(APPEND page_options ${tagged})
        set(after_tp FALSE)
    elseif(line MATCHES "^\\.TP")
        set(after_tp TRUE)
    endif()
endforeach()
list(REMOVE_DUPLICATES page_options)

set(only_help ${help_options})
list(REMOVE_ITEM only_help ${page_options})
set(only_page ${page_options})
list(REMOVE_ITEM only_page ${help_options})
if(NOT help_options)
    message(FATAL_ERROR "${PROGRAM} --help names no options:\n${help}")
endif()
if(only_help OR only_page)
    message(FATAL_ERROR "${PROGRAM} --help and ${PAGE} disagree:\n"
                        "  in --help only (add a .TP entry to the page): ${only_help}\n"
                        "  on the page only (stale, or missing from --help): ${only_page}")
endif()
