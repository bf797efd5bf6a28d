# Initial cache for a ThreadSanitizer tree:
#   cmake -S . -B build-tsan -C cmake/sanitize-thread.cmake
# Qt's own library is not instrumented, so the test programs of this tree also
# get tests/sanitizer/tsan_qt.cpp, which tells TSan where QMutex locks and what
# to ignore inside Qt (tests/CMakeLists.txt reads VANTOR_SANITIZER for that).
set(VANTOR_SANITIZER thread CACHE STRING "")
set(vantor_sanitize "-fsanitize=thread")
set(vantor_compile_extra "")
include(${CMAKE_CURRENT_LIST_DIR}/sanitizer-common.cmake)
