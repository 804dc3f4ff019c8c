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
  # Test programs find the build tree by themselves (tests/support), so no environment is set.
  if(ARG_LABELS)
    gtest_discover_tests(${name} PROPERTIES LABELS "${ARG_LABELS}" DISCOVERY_TIMEOUT 60)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
