# Each test of a Windows-side GoogleTest program as a ctest entry of its own, run
# under the toolchain's emulator (Wine), so that a test that skips shows as
# skipped instead of hiding inside a passing program. The tests are read from the
# program's sources when CMake configures: listing them from the program itself
# would need Wine at build time.
include(GoogleTest)

# tamlin_wine_gtests(TARGET TESTS_VAR): adds the tests of TARGET and puts their
# names into TESTS_VAR, for the caller's labels, timeouts and fixtures.
function(tamlin_wine_gtests target tests_var)
  gtest_add_tests(TARGET ${target} TEST_LIST tests)
  set_tests_properties(${tests} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  set(${tests_var} ${tests} PARENT_SCOPE)
endfunction()
