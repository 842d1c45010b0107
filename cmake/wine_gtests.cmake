# Each test of a Windows-side GoogleTest program as a ctest entry of its own, run
# under the toolchain's emulator (Wine), so that a test that skips shows as
# skipped instead of hiding inside a passing program. The tests are read from the
# program's sources when CMake configures: listing them from the program itself
# would need Wine at build time.
include(GoogleTest)

# tamlin_wine_gtests(TARGET TESTS_VAR [NAME_PREFIX]): adds the tests of TARGET and
# puts their names into TESTS_VAR, for the caller's labels, timeouts and
# fixtures. With NAME_PREFIX, the same tests once more under names that begin
# with it (the program run a second time, in another Windows).
function(tamlin_wine_gtests target tests_var)
  # GoogleTest's header, parsed once per program of several sources instead of
  # once per source (making it costs as much as a few sources parsing it).
  # The program's own sources, not the objects it takes from libraries.
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources EXCLUDE REGEX "^\\$<")
  get_target_property(precompiled ${target} PRECOMPILE_HEADERS)
  list(LENGTH sources source_count)
  if(NOT precompiled AND source_count GREATER 3)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h>)
  endif()
  if(ARGC GREATER 2)
    gtest_add_tests(TARGET ${target} SOURCES ${sources} TEST_LIST tests TEST_PREFIX ${ARGV2})
  else()
    gtest_add_tests(TARGET ${target} SOURCES ${sources} TEST_LIST tests)
  endif()
  set_tests_properties(${tests} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  set(${tests_var} ${tests} PARENT_SCOPE)
endfunction()

# The Windows builds compile their test programs, GoogleTest and the test tools
# for build time rather than speed (-O1): at the build's -O3 they took most of
# the windows stage's compiling, and under Wine their run time is Wine's. What
# they test keeps the build's optimisation: the core, the seams, the window,
# the simulator and the stand-in are libraries of their own, the same the
# product links. Called first in each folder of test programs.
macro(tamlin_test_programs_optimized_for_build_time)
  if(WIN32)
    add_compile_options(-O1)
  endif()
endmacro()
