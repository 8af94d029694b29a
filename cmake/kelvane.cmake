# Helpers that keep every folder's CMakeLists.txt to a few lines.
#
#   kelvane_library(vintrel_kernel SOURCES a.cpp b.cpp DEPS nlohmann_json::nlohmann_json)
#   kelvane_test(vintrel_kernel_tests SOURCES a_test.cpp DEPS vintrel_kernel RUNS helper_program)
#   kelvane_bench(vintrel_kernel_bench SOURCES a_bench.cpp DEPS vintrel_kernel)

# One static library per source folder; headers are included from the repository root.
# Under ThreadSanitizer a library is built only when a test program that the build makes needs it.
function(kelvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  if(KELVANE_TSAN)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# One GoogleTest executable per tested folder, its cases discovered by ctest. RUNS names programs
# of the build that the tests start, so that they are built first. Under ThreadSanitizer only the
# programs that KELVANE_TSAN_TESTS names (tests/CMakeLists.txt) are built.
function(kelvane_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;RUNS" ${ARGN})
  if(KELVANE_TSAN AND NOT name IN_LIST KELVANE_TSAN_TESTS)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  if(ARG_RUNS)
    add_dependencies(${name} ${ARG_RUNS})
  endif()
  # The test sources themselves need no more than -O1: GoogleTest's assertion templates cost -O2
  # about half of each test file's compile time. The code under test keeps the build's own level.
  if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo)$")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kelvane_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# One Google Benchmark executable per area; never part of the test run.
function(kelvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
