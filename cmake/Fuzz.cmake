# libFuzzer targets.
#
# fw_fuzzer(Name SOURCES ... [LIBRARIES ...] [INCLUDES ...] [DEFINITIONS ...]
#           CORPUS dir [OPTIONS -flag=value ...])
# One target over bytes from outside.  The same source builds two ways:
#   - in a fuzzing tree (FW_FUZZ=ON, clang): a libFuzzer program
#     (AddressSanitizer and UndefinedBehaviorSanitizer, coverage on all the
#     tree's code), built by the target "fuzzers" and listed in fuzzers.list
#     for tools/run-fuzzers.sh (`make fuzz`);
#   - in the ordinary trees: a program that replays every file of the
#     target's corpus once, registered with CTest under the target's name, so
#     every crash once found stays a regression test of `make test`.
# CORPUS is the folder of seeds and reproducers kept in the source tree;
# OPTIONS are libFuzzer flags for the fuzzing runs (-max_len=...).
# BREAK_CASE names a known-bad file of the corpus: the ordinary trees get a
# test <Name>.PromiseCheck that runs it with the target breaking its
# module's outcome (FW_FUZZ_BREAK=1), which the target's checks must catch.
# With BREAK_NEEDS_ASAN the check is a sanitizer report, so the test exists
# only where AddressSanitizer runs.

if(FW_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR NOT FW_SANITIZE)
    message(FATAL_ERROR "FW_FUZZ needs clang (CC=clang CXX=clang++) and FW_SANITIZE=ON")
  endif()
  # Coverage for the fuzzers on every object of the tree.
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Tables computed at compile time (the TKIP S-box) take more steps than
  # clang allows by default.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fconstexpr-steps=33554432>)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzzers.list "")
  add_custom_target(fuzzers)
else()
  # The corpus replay's main(), compiled once for every target of the tree.
  add_library(fw_fuzz_replay_main STATIC ${CMAKE_SOURCE_DIR}/Emulator/Fuzz/FuzzReplayMain.cpp)
endif()

function(fw_fuzzer name)
  cmake_parse_arguments(A "BREAK_NEEDS_ASAN" "CORPUS;BREAK_CASE" "SOURCES;LIBRARIES;INCLUDES;DEFINITIONS;OPTIONS" ${ARGN})
  if(NOT A_CORPUS)
    message(FATAL_ERROR "fuzzer ${name} needs CORPUS")
  endif()
  get_filename_component(corpus ${A_CORPUS} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(FW_FUZZ)
    add_executable(${name} EXCLUDE_FROM_ALL ${A_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzzers ${name})
    string(REPLACE ";" " " options "${A_OPTIONS}")
    set(runner "-")
    if(FW_IA32_RUNNER)
      set(runner ${FW_IA32_RUNNER})
    endif()
    file(APPEND ${CMAKE_BINARY_DIR}/fuzzers.list
         "${name}\t${CMAKE_CURRENT_BINARY_DIR}/${name}\t${corpus}\t${runner}\t${options}\n")
  else()
    add_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE fw_fuzz_replay_main)
    add_test(NAME ${name} COMMAND ${name} ${corpus})
    set(timeout 300)
    fw_emulated_timeout(timeout)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout} LABELS fuzz-corpus)
    if(A_BREAK_CASE AND (NOT A_BREAK_NEEDS_ASAN OR (FW_SANITIZE AND FW_SANITIZERS MATCHES "address")))
      add_test(NAME ${name}.PromiseCheck COMMAND ${name} --expect-broken ${corpus}/${A_BREAK_CASE})
      set_tests_properties(${name}.PromiseCheck PROPERTIES TIMEOUT ${timeout} LABELS fuzz-corpus)
    endif()
  endif()
  target_include_directories(${name} PRIVATE ${FW_BASE_INCLUDE} ${CMAKE_SOURCE_DIR}/Emulator/Fuzz/Include ${A_INCLUDES})
  target_compile_definitions(${name} PRIVATE FW_HOST_CODE=1 ${A_DEFINITIONS})
  if(A_LIBRARIES)
    target_link_libraries(${name} PRIVATE ${A_LIBRARIES})
  endif()
endfunction()
