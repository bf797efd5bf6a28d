# Installs the build tree into a scratch prefix, then builds and runs the
# linked example host (examples/linked_host) against it twice: through the
# CMake package and through pkg-config. Either way the host must bind to the
# library's soname and print the frames of the installed library. The
# installed minimal host must build by the line its opening comment gives.
foreach(var BUILD_TREE CONSUMER_DIR WORK_DIR LIBDIR CXX OBJDUMP PKG_CONFIG)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "consumer_test: ${var} is not set")
    endif()
endforeach()

function(run)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
        string(REPLACE ";" " " command "${ARGV}")
        message(FATAL_ERROR "failed (${status}): ${command}\n${out}")
    endif()
endfunction()

# The example's frames: a register write of 0x1234 to word 0, then one read
# cycle, area by area, at the offsets Modbus users know (10001, 1, 30017).
set(expected_output [=[
level  area 3: 01 06 9C 51 12 34 FB 3C  (reply 8 bytes)
alarm  area 0: 01 02 27 19 00 08 A2 BF  (reply 6 bytes)
pump   area 1: 01 01 00 01 00 08 6C 0C  (reply 6 bytes)
level  area 3: 01 04 75 41 00 01 7B D2  (reply 7 bytes)
]=])

function(run_example)
    execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT status EQUAL 0 OR NOT out STREQUAL expected_output)
        string(REPLACE ";" " " command "${ARGV}")
        message(FATAL_ERROR "${command} (status ${status}) printed:\n${out}${err}\n"
                            "instead of:\n${expected_output}")
    endif()
endfunction()

function(expect_soname_binding program)
    execute_process(COMMAND ${OBJDUMP} -p ${program} OUTPUT_VARIABLE headers)
    if(NOT headers MATCHES "NEEDED +libvantorcore9\\.so\\.1\n")
        message(FATAL_ERROR "${program} does not bind to libvantorcore9.so.1:\n${headers}")
    endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_TREE} --prefix ${prefix})

# Through find_package, with the same toolchain as the library.
set(configure_args -S ${CONSUMER_DIR} -B ${WORK_DIR}/cmake-consumer
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
if(TOOLCHAIN)
    list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run(${CMAKE_COMMAND} ${configure_args})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-consumer)
expect_soname_binding(${WORK_DIR}/cmake-consumer/linked_host)
run_example(${WORK_DIR}/cmake-consumer/linked_host)

# Through pkg-config. Qt 5 Core needs position-independent code in its users.
set(pc_env PKG_CONFIG_PATH=${prefix}/${LIBDIR}/pkgconfig)
if(PKG_CONFIG_LIBDIR)
    list(APPEND pc_env PKG_CONFIG_LIBDIR=${PKG_CONFIG_LIBDIR})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${pc_env} ${PKG_CONFIG} --cflags --libs vantorcore9
                RESULT_VARIABLE status OUTPUT_VARIABLE pc_flags ERROR_VARIABLE pc_error
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know the installed vantorcore9:\n${pc_error}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS}")
set(pc_consumer ${WORK_DIR}/pkgconfig-consumer)
run(${CXX} ${cxx_flags} -fPIC ${CONSUMER_DIR}/linked_host.cpp -o ${pc_consumer} ${pc_flags})
expect_soname_binding(${pc_consumer})
run_example(${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${prefix}/${LIBDIR} ${pc_consumer})

# The installed minimal host builds by the lines its opening comment gives, run
# as they stand by the shell. They name the native g++, so not in a tree of
# another toolchain.
if(NOT TOOLCHAIN)
    file(GLOB_RECURSE example ${prefix}/minimal_host.cpp)
    file(READ ${example} source)
    if(NOT source MATCHES "\n//   (flags=[^\n]*)\n//   (g\\+\\+ [^\n]*)\n")
        message(FATAL_ERROR "${example}: no build line (flags=..., g++ ...) in its opening comment")
    endif()
    set(build_lines "${CMAKE_MATCH_1}\n${CMAKE_MATCH_2}")
    set(example_dir ${WORK_DIR}/minimal-host)
    file(COPY ${example} DESTINATION ${example_dir})
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${pc_env} sh -ec "${build_lines}"
                    WORKING_DIRECTORY ${example_dir}
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "the build line of ${example} failed (${status}):\n${build_lines}\n${out}")
    endif()
    # It starts: without arguments it says how it is used.
    execute_process(COMMAND ${example_dir}/minimal_host RESULT_VARIABLE status ERROR_VARIABLE err)
    if(NOT status EQUAL 2 OR NOT err MATCHES "^usage: minimal_host")
        message(FATAL_ERROR "minimal_host built by its comment's line (status ${status}): ${err}")
    endif()
endif()
