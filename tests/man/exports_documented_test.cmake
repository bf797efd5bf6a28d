# Every C export of the library has a section of its own in the host guide
# (a "### `... Name(...)`" heading) and a line in the SYNOPSIS of
# vantorcore9(3), so that an export added to the library cannot go
# undocumented. The export list is the one the ABI test holds the library to.
foreach(var EXPORTS GUIDE PAGE)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "exports_documented_test: ${var} is not set")
    endif()
endforeach()

file(STRINGS ${EXPORTS} exports REGEX "^[A-Za-z]")
file(READ ${GUIDE} guide)
file(READ ${PAGE} page)
string(REGEX REPLACE "\n\\.SH DESCRIPTION.*" "" synopsis "${page}")
set(missing "")
foreach(name IN LISTS exports)
    if(NOT guide MATCHES "\n### [^\n]*[ *]${name}\\(")
        string(APPEND missing "\n  ${name}: no section in ${GUIDE}")
    endif()
    if(NOT synopsis MATCHES "[ *]${name}\\(")
        string(APPEND missing "\n  ${name}: not in the SYNOPSIS of ${PAGE}")
    endif()
endforeach()
if(missing)
    message(FATAL_ERROR "undocumented exports:${missing}")
endif()
