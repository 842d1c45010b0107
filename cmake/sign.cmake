# Run by cpack once it has put the release's files into its staging folder,
# before it zips them: signs every TAMLIN.exe there with the publisher's key when
# TAMLIN_SIGN_PFX names one (tools/sign_release.py), or says that the release is
# unsigned; a signed release's guide is made anew, naming who signed it. A key
# that cannot sign stops the package, and the dist folder is
# emptied of zips, debug files and SHA256SUMS, so that no part of a release,
# signed or not, is left there to be taken for this one.
# Stops the package, leaving the dist folder with no part of a release.
macro(refuse_release reason)
  file(GLOB earlier ${CPACK_OUTPUT_FILE_PREFIX}/TAMLIN-*.zip ${CPACK_OUTPUT_FILE_PREFIX}/TAMLIN-*.debug)
  file(REMOVE ${earlier} ${CPACK_OUTPUT_FILE_PREFIX}/SHA256SUMS)
  message(FATAL_ERROR "the release is not made: ${reason}")
endmacro()

file(GLOB_RECURSE programs ${CPACK_TEMPORARY_DIRECTORY}/*/TAMLIN.exe ${CPACK_TEMPORARY_DIRECTORY}/TAMLIN.exe)
if(NOT programs)
  message(FATAL_ERROR "no TAMLIN.exe in ${CPACK_TEMPORARY_DIRECTORY} to sign")
endif()
set(publisher_file ${CPACK_PACKAGE_DIRECTORY}/publisher.txt)
file(REMOVE ${publisher_file})
execute_process(COMMAND ${CPACK_TAMLIN_PYTHON} -B ${CPACK_TAMLIN_SOURCE_DIR}/tools/sign_release.py
                        --publisher-file ${publisher_file} ${programs}
                RESULT_VARIABLE failed)
if(failed)
  refuse_release("its TAMLIN.exe could not be signed (above)")
endif()
# A signed release's guide says who signed it, as SmartScreen and the file's
# properties will name them: made anew beside each program.
if(EXISTS ${publisher_file})
  file(READ ${publisher_file} publisher)
  file(GLOB_RECURSE guides ${CPACK_TEMPORARY_DIRECTORY}/TAMLIN-guide.txt ${CPACK_TEMPORARY_DIRECTORY}/TAMLIN-guide.html)
  foreach(guide IN LISTS guides)
    execute_process(COMMAND ${CPACK_TAMLIN_PYTHON} -B ${CPACK_TAMLIN_SOURCE_DIR}/tools/make_guide.py
                            ${CPACK_TAMLIN_SOURCE_DIR}/docs/guide.md ${CPACK_PACKAGE_VERSION} ${guide}
                            --publisher "${publisher}"
                    RESULT_VARIABLE failed)
    if(failed)
      refuse_release("the guide naming its publisher could not be made (above)")
    endif()
  endforeach()
endif()
