# Read by cpack before it packs: every entry of the zip gets the time of the
# commit being packed, so that the zip does not depend on when or where it was
# made. SOURCE_DATE_EPOCH, when the caller sets it, wins (the usual convention);
# outside a git checkout the time is 1980-01-02, the start of the zip's clock.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  # A checkout that another user owns is one git refuses to read unless told.
  execute_process(COMMAND git -c safe.directory=${CPACK_TAMLIN_SOURCE_DIR}
                          -C ${CPACK_TAMLIN_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE git_failed ERROR_QUIET)
  if(git_failed OR NOT commit_time MATCHES "^[0-9]+$")
    set(commit_time 315619200)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${commit_time})
endif()
# The zip stores local times: the same local time everywhere.
set(ENV{TZ} UTC)
