# Shared part of the sanitizer initial caches; expects vantor_sanitize and
# vantor_compile_extra. The runtime lives in the instrumented program (TSan's
# shared runtime does not start on this platform), so the driver's shared
# library leaves the runtime's symbols to the program that loads it: the
# trailing -z undefs overrides the library's own --no-undefined in these trees
# only; the ordinary tree still checks it.
set(CMAKE_C_COMPILER clang CACHE STRING "")
set(CMAKE_CXX_COMPILER clang++ CACHE STRING "")
set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "")

set(vantor_compile "${vantor_sanitize} ${vantor_compile_extra} -fno-omit-frame-pointer")
set(CMAKE_C_FLAGS "${vantor_compile}" CACHE STRING "")
set(CMAKE_CXX_FLAGS "${vantor_compile}" CACHE STRING "")
set(CMAKE_EXE_LINKER_FLAGS "${vantor_sanitize}" CACHE STRING "")
set(CMAKE_SHARED_LINKER_FLAGS "${vantor_sanitize} -Wl,-z,undefs" CACHE STRING "")
set(CMAKE_MODULE_LINKER_FLAGS "${vantor_sanitize} -Wl,-z,undefs" CACHE STRING "")
