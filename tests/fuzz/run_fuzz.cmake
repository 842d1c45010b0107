# Runs the link fuzzer FUZZER for TAMLIN_FUZZ_SECONDS seconds (60 unless the
# environment says otherwise) on the working corpus CORPUS and the seeds SEEDS,
# with crash inputs kept in WORK. Its whole output goes to WORK/link_fuzz.log,
# which ends with libFuzzer's final statistics; any crash or sanitizer report
# fails the run.
cmake_minimum_required(VERSION 3.25)
set(seconds 60)
if(DEFINED ENV{TAMLIN_FUZZ_SECONDS} AND NOT "$ENV{TAMLIN_FUZZ_SECONDS}" STREQUAL "")
  set(seconds "$ENV{TAMLIN_FUZZ_SECONDS}")
endif()
set(log ${WORK}/link_fuzz.log)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${seconds} -print_final_stats=1 -artifact_prefix=${WORK}/
          ${CORPUS} ${SEEDS}
  RESULT_VARIABLE result OUTPUT_FILE ${log} ERROR_FILE ${log})
file(STRINGS ${log} stats REGEX "^stat::")
list(JOIN stats "\n" stats)
message("${stats}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the fuzzer stopped with ${result}: see ${log}")
endif()
