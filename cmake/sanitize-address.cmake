# Initial cache for an AddressSanitizer + UndefinedBehaviorSanitizer tree:
#   cmake -S . -B build-asan -C cmake/sanitize-address.cmake
# The flags reach every target of the tree, the library's objects included,
# without any target naming them. Any finding aborts the program, so ctest
# sees it as a failure.
set(VANTOR_SANITIZER address CACHE STRING "")
set(vantor_sanitize "-fsanitize=address,undefined")
# The function-type check would export typeinfo of function types from the
# shared library, so its dynamic symbols would no longer be the interface.
set(vantor_compile_extra "-fno-sanitize-recover=all -fno-sanitize=function")
include(${CMAKE_CURRENT_LIST_DIR}/sanitizer-common.cmake)
