# Precompiled headers: the standard library, fmt, nlohmann-json and, for the
# tests, GoogleTest are parsed by nearly every unit; one carrier target per
# set compiles them once and every library and test reuses its result.
# Reuse needs the same flags everywhere, so each consumer also takes the
# carrier's libraries (fmt's FMT_SHARED). Off for the fuzz engine build.
option(KELD_PCH "Precompiled headers for the project's libraries and tests" ON)
if(KELD_PCH AND NOT KELD_FUZZ_ENGINE)
  # The nlohmann-json classes the common set declares instantiated elsewhere.
  add_library(keld_json_instances STATIC ${PROJECT_SOURCE_DIR}/cmake/pch/json_instances.cpp
    ${PROJECT_SOURCE_DIR}/cmake/pch/json_instances_ordered.cpp)
  target_link_libraries(keld_json_instances PUBLIC nlohmann_json::nlohmann_json)
  add_library(keld_pch_common OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
  target_link_libraries(keld_pch_common PUBLIC fmt::fmt nlohmann_json::nlohmann_json)
  target_precompile_headers(keld_pch_common PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/common.hpp)
  if(KELD_TESTS)
    add_library(keld_pch_test OBJECT ${PROJECT_SOURCE_DIR}/cmake/pch/empty.cpp)
    target_link_libraries(keld_pch_test PUBLIC fmt::fmt nlohmann_json::nlohmann_json GTest::gtest GTest::gmock)
    target_precompile_headers(keld_pch_test PRIVATE ${PROJECT_SOURCE_DIR}/cmake/pch/test.hpp)
    # Its users are executables, compiled -fPIE, and the header must match.
    set_target_properties(keld_pch_test PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(keld_pch_test PRIVATE -fPIE)
  endif()
endif()

# keld_use_pch(<target> common|test)
function(keld_use_pch name set)
  if(TARGET keld_pch_${set})
    target_link_libraries(${name} PRIVATE fmt::fmt nlohmann_json::nlohmann_json keld_json_instances)
    if(set STREQUAL "test")
      target_link_libraries(${name} PRIVATE GTest::gtest GTest::gmock)
    endif()
    target_precompile_headers(${name} REUSE_FROM keld_pch_${set})
  endif()
endfunction()

# keld_library(<name> SOURCES ... [LIBS ...])
#   A static library whose public headers are found from the repository root
#   (#include "hub/runtime/confmap/confmap.hpp").
function(keld_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  keld_use_pch(${name} common)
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
  keld_use_pch(${name} test)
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
