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
  if(ARGC GREATER 2)
    gtest_add_tests(TARGET ${target} TEST_LIST tests TEST_PREFIX ${ARGV2})
  else()
    gtest_add_tests(TARGET ${target} TEST_LIST tests)
  endif()
  set_tests_properties(${tests} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  set(${tests_var} ${tests} PARENT_SCOPE)
endfunction()
