include(GoogleTest)
find_package(GTest REQUIRED)

# zarn_add_test(NAME SOURCES src... [LIBS lib...] [LABELS label...])
# Builds one GoogleTest suite and registers each of its cases with CTest.
# Suites labelled "concurrent" also run under the thread sanitizer build.
function(zarn_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${ARG_LABELS}"
               ENVIRONMENT "ZARN_BIN_DIR=${CMAKE_BINARY_DIR}/bin;ZARN_SOURCE_DIR=${CMAKE_SOURCE_DIR};ZARN_TEST_BIN_DIR=${CMAKE_BINARY_DIR}/tests"
    DISCOVERY_TIMEOUT 60)
endfunction()
