# Reads every #include "..." of the production sources (tests, test helpers and benchmarks
# left out) and fails on an arrow between folders that the layering does not allow:
#   cli -> hostkernel
#   catalogue, hostkernel -> nothing but include/clustfit
#   engine/distributed -> any engine folder (the second library's entry points, beside frame)
#   engine/frame -> any engine folder but distributed
#   engine/estimation -> core, families, linalg, host, and the workers' task header only
#   engine/workers -> core, families, linalg, host (the row views live in core)
#   engine/tables -> core, families, linalg, host
#   engine/intake -> core, linalg, host
#   engine/families -> core
#   engine/core -> linalg, host
#   engine/linalg -> host
#   engine/host -> nothing but include/clustfit
# Every folder may include its own headers and include/clustfit; so nothing below frame
# includes frame and no engine file includes cli or hostkernel.
# Run: cmake -DSOURCE_DIR=<repository root> -P tests/support/check_layers.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "check_layers: give -DSOURCE_DIR=<repository root>")
endif()

set(allowed_cli hostkernel)
set(allowed_catalogue "")
set(allowed_hostkernel "")
set(allowed_engine/distributed engine/frame engine/host engine/linalg engine/core
    engine/families engine/intake engine/tables engine/estimation engine/workers)
set(allowed_engine/frame engine/host engine/linalg engine/core engine/families engine/intake
    engine/tables engine/estimation engine/workers)
set(allowed_engine/estimation engine/core engine/families engine/linalg engine/host
    engine/workers/task_table.h)
set(allowed_engine/workers engine/core engine/families engine/linalg engine/host)
set(allowed_engine/tables engine/core engine/families engine/linalg engine/host)
set(allowed_engine/intake engine/core engine/linalg engine/host)
set(allowed_engine/families engine/core)
set(allowed_engine/core engine/linalg engine/host)
set(allowed_engine/linalg engine/host)
set(allowed_engine/host "")

# The layer of a repository path: engine/<folder> inside the engine, else the top folder.
function(layer_of path out)
  if(path MATCHES "^engine/([^/]+)/")
    set(${out} "engine/${CMAKE_MATCH_1}" PARENT_SCOPE)
  elseif(path MATCHES "^include/clustfit/")
    set(${out} "include/clustfit" PARENT_SCOPE)
  elseif(path MATCHES "^([^/]+)/")
    set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE ${SOURCE_DIR}
     ${SOURCE_DIR}/engine/*.h ${SOURCE_DIR}/engine/*.cc
     ${SOURCE_DIR}/cli/*.h ${SOURCE_DIR}/cli/*.cc
     ${SOURCE_DIR}/catalogue/*.h ${SOURCE_DIR}/catalogue/*.cc
     ${SOURCE_DIR}/hostkernel/*.h ${SOURCE_DIR}/hostkernel/*.cc)
set(violations 0)
set(checked 0)
foreach(source ${sources})
  if(source MATCHES "(_test\\.cc|_test_util\\.h|_bench\\.cc|_fuzz\\.cc)$")
    continue()
  endif()
  layer_of(${source} from)
  file(STRINGS ${SOURCE_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" target "${line}")
    layer_of(${target} to)
    math(EXPR checked "${checked} + 1")
    if(to STREQUAL from OR to STREQUAL "include/clustfit" OR to STREQUAL "")
      continue()
    endif()
    set(allowed ${allowed_${from}})
    if(to IN_LIST allowed OR target IN_LIST allowed)
      continue()
    endif()
    message(SEND_ERROR "layering: ${source} includes ${target} (${from} -> ${to})")
    math(EXPR violations "${violations} + 1")
  endforeach()
endforeach()
if(violations GREATER 0)
  message(FATAL_ERROR "layering: ${violations} forbidden include(s)")
endif()
message(STATUS "layering: ${checked} includes of the production sources keep to the layers")
