# 32-bit x86 (i386) build on an x86_64 Debian machine: gcc's multilib with the
# i386 packages of the multiarch tree (/usr/lib/i386-linux-gnu). The programs
# built here run on the build machine itself, so tests run without an emulator.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT -m32)
set(CMAKE_CXX_FLAGS_INIT -m32)
set(CMAKE_EXE_LINKER_FLAGS_INIT -m32)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -m32)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -m32)

# Never pick up an x86_64 library, package config or pkg-config file: the
# headers are shared, the binaries are not, and linking a 64-bit library into a
# 32-bit target fails late and obscurely. A dependency that has no i386 package
# installed must be reported as not found instead.
set(CMAKE_IGNORE_PATH
    /usr/lib/x86_64-linux-gnu
    /usr/lib/x86_64-linux-gnu/cmake
    /lib/x86_64-linux-gnu
    /usr/local/lib/x86_64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig")
