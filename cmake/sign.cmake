# Run by cpack once it has put the release's files into its staging folder,
# before it zips them: signs every TAMLIN.exe there with the publisher's key when
# TAMLIN_SIGN_PFX names one (tools/sign_release.py), or says that the release is
# unsigned. A key that cannot sign stops the package, and the dist folder is
# emptied of zips, debug files and SHA256SUMS, so that no part of a release,
# signed or not, is left there to be taken for this one.
file(GLOB_RECURSE programs ${CPACK_TEMPORARY_DIRECTORY}/*/TAMLIN.exe ${CPACK_TEMPORARY_DIRECTORY}/TAMLIN.exe)
if(NOT programs)
  message(FATAL_ERROR "no TAMLIN.exe in ${CPACK_TEMPORARY_DIRECTORY} to sign")
endif()
execute_process(COMMAND ${CPACK_TAMLIN_PYTHON} -B ${CPACK_TAMLIN_SOURCE_DIR}/tools/sign_release.py ${programs}
                RESULT_VARIABLE failed)
if(failed)
  file(GLOB earlier ${CPACK_OUTPUT_FILE_PREFIX}/TAMLIN-*.zip ${CPACK_OUTPUT_FILE_PREFIX}/TAMLIN-*.debug)
  file(REMOVE ${earlier} ${CPACK_OUTPUT_FILE_PREFIX}/SHA256SUMS)
  message(FATAL_ERROR "the release is not made: its TAMLIN.exe could not be signed (above)")
endif()
