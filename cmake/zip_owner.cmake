# Run by cpack once it has made the zip, before the checksums: every entry gets
# owner and group 0, whoever packed it (tools/zip_owner.py), so that the zip is
# the same bytes for everyone.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CPACK_TAMLIN_PYTHON} -B ${CPACK_TAMLIN_SOURCE_DIR}/tools/zip_owner.py ${package}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "could not give the entries of ${package} owner 0")
  endif()
endforeach()
