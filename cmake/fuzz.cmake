# Initial cache for the libFuzzer tree:
#   cmake -S . -B build-fuzz -C cmake/fuzz.cmake
# Everything is built with coverage for the fuzzer and with ASan+UBSan; the
# fuzz targets themselves add -fsanitize=fuzzer (fuzz/CMakeLists.txt).
set(VANTOR_SANITIZER address CACHE STRING "")
set(VANTOR_BUILD_FUZZ ON CACHE BOOL "")
set(VANTOR_BUILD_TESTS OFF CACHE BOOL "")
# The tools' parts too, for the fuzz targets of vantor-poll's own parsers;
# only what the fuzz targets link is built.
set(VANTOR_BUILD_TOOLS ON CACHE BOOL "")
set(vantor_sanitize "-fsanitize=address,undefined")
set(vantor_compile_extra "-fsanitize=fuzzer-no-link -fno-sanitize-recover=all -fno-sanitize=function")
include(${CMAKE_CURRENT_LIST_DIR}/sanitizer-common.cmake)
