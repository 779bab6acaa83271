# SPDX-License-Identifier: GPL-3.0-or-later
# libFuzzer targets. libFuzzer needs clang while the project builds with g++, so clang++ compiles a
# target's sources on its own; its test runs a fixed number of inputs from seed files. Left out
# when clang++ or its fuzzer runtime is missing.
find_program(LANVANE_CLANGXX clang++)
if(LANVANE_CLANGXX AND NOT DEFINED LANVANE_LIBFUZZER_WORKS)
  file(WRITE ${CMAKE_BINARY_DIR}/libfuzzer-probe.cpp
       "#include <cstdint>\n#include <cstddef>\nextern \"C\" int LLVMFuzzerTestOneInput(const uint8_t*, size_t) { return 0; }\n")
  execute_process(
    COMMAND ${LANVANE_CLANGXX} -fsanitize=fuzzer ${CMAKE_BINARY_DIR}/libfuzzer-probe.cpp
            -o ${CMAKE_BINARY_DIR}/libfuzzer-probe
    RESULT_VARIABLE probe_result OUTPUT_QUIET ERROR_QUIET)
  if(probe_result EQUAL 0)
    set(LANVANE_LIBFUZZER_WORKS ON CACHE INTERNAL "clang++ can build libFuzzer targets")
  else()
    set(LANVANE_LIBFUZZER_WORKS OFF CACHE INTERNAL "clang++ can build libFuzzer targets")
  endif()
endif()

# lanvane_add_fuzzer(NAME SOURCES files... DEPENDS headers... SEEDS files... [RUNS n])
function(lanvane_add_fuzzer name)
  cmake_parse_arguments(FUZZ "" "RUNS" "SOURCES;DEPENDS;SEEDS;INCLUDES" ${ARGN})
  if(NOT LANVANE_LIBFUZZER_WORKS)
    return()
  endif()
  if(NOT FUZZ_RUNS)
    set(FUZZ_RUNS 10000)
  endif()
  set(binary ${CMAKE_BINARY_DIR}/bin/${name})
  set(includes -I${PROJECT_SOURCE_DIR})
  foreach(dir ${FUZZ_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  add_custom_command(
    OUTPUT ${binary}
    COMMAND ${LANVANE_CLANGXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -fno-sanitize-recover=undefined ${includes} ${FUZZ_SOURCES} -o ${binary}
    DEPENDS ${FUZZ_SOURCES} ${FUZZ_DEPENDS}
    COMMENT "Building the libFuzzer target ${name} with clang++")
  add_custom_target(${name} ALL DEPENDS ${binary})
  list(JOIN FUZZ_SEEDS "," seeds)
  add_test(NAME ${name} COMMAND ${binary} -runs=${FUZZ_RUNS} -seed=1 -max_len=4096
                                -seed_inputs=${seeds})
endfunction()
