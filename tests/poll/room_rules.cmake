# Holds vantor-poll's rooms to what each may include, so that a dependency
# pointing the wrong way fails the suite instead of creeping in:
#   line/     bytes and time: nothing of the other rooms
#   config/   text into settings: only the link's settings of line/ and the
#             broker's of mqtt/
#   engine/   never the command line's options, the console or the gateway
#   console/  never the gateway, the run, or the command line's options
#   mqtt/     mqtt_client (with its broker_settings) nothing else of ours;
#             only mqtt_bridge sees engine/
#   metrics/  engine/ and config/ only: never the command line's options,
#             the console, the gateway or the line
#   no room but metrics/ itself sees metrics/;
#   only main.cpp and cyclic_run.cpp see every room.
# ROOT is the folder of the rooms (tools/poll, or a fixture in the tests).
cmake_minimum_required(VERSION 3.16)
if(NOT DEFINED ROOT)
    message(FATAL_ERROR "room_rules: ROOT is not set")
endif()
get_filename_component(ROOT ${ROOT} ABSOLUTE)

set(rooms config console engine line metrics mqtt)
# The broker client's files, which may include only each other.
set(client_files "^(mqtt_client|broker_settings)\\.")
set(client_headers mqtt/mqtt_client.h mqtt/broker_settings.h)
set(config_may_include line/link_settings.h mqtt/broker_settings.h)
set(broken "")

function(check_file path room name)
    file(STRINGS ${path} directives REGEX "^#include \"")
    foreach(directive IN LISTS directives)
        string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" included "${directive}")
        set(target_room "")
        if(included MATCHES "^([a-z]+)/")
            set(target_room ${CMAKE_MATCH_1})
        endif()
        set(bad FALSE)
        if(included STREQUAL "cyclic_run.h")
            set(bad TRUE)
        elseif(target_room STREQUAL "" OR target_room STREQUAL room)
            # tools/common, include/ and the room's own files
            if(name MATCHES "${client_files}" AND NOT included IN_LIST client_headers
               AND NOT target_room STREQUAL "")
                set(bad TRUE)
            endif()
        elseif(room STREQUAL "line")
            set(bad TRUE)
        elseif(room STREQUAL "config")
            if(NOT included IN_LIST config_may_include)
                set(bad TRUE)
            endif()
        elseif(included STREQUAL "config/options.h" OR target_room STREQUAL "metrics")
            set(bad TRUE)
        elseif(room STREQUAL "engine")
            if(target_room MATCHES "^(console|mqtt)$")
                set(bad TRUE)
            endif()
        elseif(room STREQUAL "console")
            if(target_room STREQUAL "mqtt")
                set(bad TRUE)
            endif()
        elseif(room STREQUAL "metrics")
            if(target_room MATCHES "^(console|line|mqtt)$")
                set(bad TRUE)
            endif()
        elseif(room STREQUAL "mqtt")
            if(name MATCHES "${client_files}" OR target_room MATCHES "^(console|line)$"
               OR (target_room STREQUAL "engine" AND NOT name MATCHES "^mqtt_bridge\\."))
                set(bad TRUE)
            endif()
        endif()
        if(bad)
            string(APPEND broken "\n  ${room}/${name} includes \"${included}\"")
        endif()
    endforeach()
    set(broken "${broken}" PARENT_SCOPE)
endfunction()

foreach(room IN LISTS rooms)
    file(GLOB files RELATIVE ${ROOT}/${room} ${ROOT}/${room}/*.h ${ROOT}/${room}/*.cpp)
    foreach(name IN LISTS files)
        check_file(${ROOT}/${room}/${name} ${room} ${name})
    endforeach()
endforeach()

if(NOT broken STREQUAL "")
    message(FATAL_ERROR "includes that break the rooms' rules:${broken}")
endif()
