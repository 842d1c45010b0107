# Each test of a Windows-side GoogleTest program as a ctest entry of its own, so
# that a test that skips shows as skipped instead of hiding inside a passing
# program. The tests are read from the program's sources when CMake configures:
# listing them from the program itself would need Wine at build time.
#
# The program runs once under the toolchain's emulator (Wine) with all its
# tests, and each test's entry reads its result from that run
# (scripts/lib/gtest_batch.py): a start under Wine costs far more than most
# tests, and the tests of one program share its process and its desktop as they
# do natively. A program whose tests each need a process of their own (the
# loader tests: a driver once loaded stays loaded) runs once per test instead.
include(GoogleTest)

# tamlin_wine_gtests(TARGET RUNS_VAR [NAME_PREFIX] [EACH_ALONE]): adds the tests
# of TARGET and puts the entries that run the program into RUNS_VAR, for the
# caller's labels, timeouts, fixtures, locks and environment: the one run of all
# its tests, or with EACH_ALONE one entry a test. Each test's entry takes the
# labels that the caller gives the run. With NAME_PREFIX, the same tests once
# more under names that begin with it (the program run a second time, in
# another Windows).
function(tamlin_wine_gtests target runs_var)
  set(name_prefix "")
  set(each_alone FALSE)
  foreach(option IN LISTS ARGN)
    if(option STREQUAL "EACH_ALONE")
      set(each_alone TRUE)
    else()
      set(name_prefix ${option})
    endif()
  endforeach()
  # The program's own sources, not the objects it takes from libraries.
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources EXCLUDE REGEX "^\\$<")
  # GoogleTest's header, parsed once per program of several sources instead of
  # once per source (making it costs as much as a few sources parsing it).
  get_target_property(precompiled ${target} PRECOMPILE_HEADERS)
  list(LENGTH sources source_count)
  if(NOT precompiled AND source_count GREATER 3)
    target_precompile_headers(${target} PRIVATE <gtest/gtest.h>)
  endif()
  if(each_alone)
    gtest_add_tests(TARGET ${target} SOURCES ${sources} TEST_LIST tests TEST_PREFIX "${name_prefix}")
    set_tests_properties(${tests} PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    set(${runs_var} ${tests} PARENT_SCOPE)
    return()
  endif()

  set(names "")
  foreach(source IN LISTS sources)
    get_filename_component(source ${source} ABSOLUTE)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
    file(READ ${source} text)
    if(text MATCHES "(TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\(")
      message(FATAL_ERROR "${source}: a parameterised or typed test, which the one run's entries do not list; "
                          "list the program's tests one by one (EACH_ALONE)")
    endif()
    string(REGEX MATCHALL "TEST(_F)?\\([ \t\r\n]*[A-Za-z_0-9]+[ \t\r\n]*,[ \t\r\n]*[A-Za-z_0-9]+[ \t\r\n]*\\)"
           found "${text}")
    foreach(declaration IN LISTS found)
      string(REGEX REPLACE "TEST(_F)?\\([ \t\r\n]*([A-Za-z_0-9]+)[ \t\r\n]*,[ \t\r\n]*([A-Za-z_0-9]+).*" "\\2.\\3"
             name "${declaration}")
      if(NOT name MATCHES "(^|\\.)DISABLED_")
        list(APPEND names ${name})
      endif()
    endforeach()
  endforeach()

  set(run ${name_prefix}${target})
  set(log ${CMAKE_CURRENT_BINARY_DIR}/gtest-runs/${run}.log)
  get_target_property(emulator ${target} CROSSCOMPILING_EMULATOR)
  add_test(NAME ${run}
    COMMAND ${TAMLIN_PYTHON} -S ${CMAKE_SOURCE_DIR}/scripts/lib/gtest_batch.py run ${log}
            ${emulator} $<TARGET_FILE:${target}>)
  set_tests_properties(${run} PROPERTIES FIXTURES_SETUP ${run}_run)
  set(cases "")
  foreach(name IN LISTS names)
    add_test(NAME ${name_prefix}${name}
      COMMAND ${TAMLIN_PYTHON} -S ${CMAKE_SOURCE_DIR}/scripts/lib/gtest_batch.py case ${log} ${name})
    list(APPEND cases ${name_prefix}${name})
  endforeach()
  if(cases)
    set_tests_properties(${cases} PROPERTIES FIXTURES_REQUIRED ${run}_run TIMEOUT 60
      SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    # The caller labels the run after this call: its entries take the labels
    # once the folder is read.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tamlin_wine_gtest_labels [[${run}]] [[${cases}]])")
  endif()
  set(${runs_var} ${run} PARENT_SCOPE)
endfunction()

function(tamlin_wine_gtest_labels run cases)
  get_test_property(${run} LABELS labels)
  if(labels)
    set_tests_properties(${cases} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# The Windows builds compile their test programs, GoogleTest and the test tools
# for build time rather than speed (-O0): at the build's -O3 they took most of
# the windows stage's compiling (a build of one tree on two cores: 102 s of CPU
# with them at -O1, 85 s at -O0), and under Wine their run time is Wine's (the
# core suite, all of it in one process: 0.9 s at -O1, 1.1 s at -O0). What they
# test keeps the build's optimisation: the core, the seams, the window, the
# simulator and the stand-in are libraries of their own, the same the product
# links. Called first in each folder of test programs.
macro(tamlin_test_programs_optimized_for_build_time)
  if(WIN32)
    add_compile_options(-O0)
  endif()
endmacro()
