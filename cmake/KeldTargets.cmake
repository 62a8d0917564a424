# keld_library(<name> SOURCES ... [LIBS ...])
#   A static library whose public headers are found from the repository root
#   (#include "hub/runtime/confmap/confmap.hpp").
function(keld_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# keld_test(<name> SOURCES ... [LIBS ...] [E2E])
#   A GoogleTest executable; every test case becomes one ctest test.
#   E2E tests run each case in a network namespace of its own (see
#   common/testing/netns.hpp), so daemons can bind their fixed ports while
#   ctest runs cases in parallel.
function(keld_test name)
  if(NOT KELD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "E2E" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_E2E)
    target_link_libraries(${name} PRIVATE keld_testing_e2e_main ${ARG_LIBS})
    set(labels e2e)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main GTest::gmock ${ARG_LIBS})
    set(labels unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 TEST_PREFIX "${name}."
    PROPERTIES LABELS ${labels} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# keld_fuzz(<name> SOURCES ... [LIBS ...] CORPUS <dir>)
#   A fuzz target with the libFuzzer entry point LLVMFuzzerTestOneInput.
#   In the normal build it links a replay main and ctest runs it over its seed
#   corpus (a regression check under the sanitizers); with KELD_FUZZ_ENGINE set
#   (see `make fuzz`) it is linked for coverage-guided fuzzing instead.
function(keld_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
  if(KELD_FUZZ_ENGINE)
    target_compile_options(fuzz_${name} PRIVATE ${KELD_FUZZ_ENGINE})
    target_link_options(fuzz_${name} PRIVATE ${KELD_FUZZ_ENGINE})
  else()
    target_link_libraries(fuzz_${name} PRIVATE keld_fuzz_replay)
    if(KELD_TESTS)
      add_test(NAME fuzz_${name}_replay COMMAND fuzz_${name} ${ARG_CORPUS})
      set_tests_properties(fuzz_${name}_replay PROPERTIES LABELS fuzz TIMEOUT 300)
    endif()
  endif()
endfunction()
