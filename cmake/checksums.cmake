# Run by cpack once it has made the zip of one build, before it moves it into
# the dist folder (CPACK_OUTPUT_FILE_PREFIX): puts the build's debug file
# there beside it, and writes SHA256SUMS there, in the format of sha256sum, for
# each zip of the release (win64 and win32: the one just made and the other one
# if it lies in the dist folder already), for the TAMLIN.exe inside each, named
# as a technician gets it unpacked (the zip's own folder), and for each debug
# file. Pack the two builds one after the other: the second pack's SHA256SUMS
# then lists both.
file(MAKE_DIRECTORY ${CPACK_OUTPUT_FILE_PREFIX})
if(NOT EXISTS ${CPACK_TAMLIN_DEBUG_FILE})
  message(FATAL_ERROR "no debug file ${CPACK_TAMLIN_DEBUG_FILE}: build the target TAMLIN first")
endif()
file(COPY ${CPACK_TAMLIN_DEBUG_FILE} DESTINATION ${CPACK_OUTPUT_FILE_PREFIX})
set(unpacked ${CPACK_PACKAGE_DIRECTORY}/checksum-unpacked)
set(sums "")
foreach(flavour IN ITEMS win64 win32)
  set(zip_stem TAMLIN-${CPACK_PACKAGE_VERSION}-${flavour})
  set(package "")
  foreach(made IN LISTS CPACK_PACKAGE_FILES)
    get_filename_component(made_name ${made} NAME)
    if(made_name STREQUAL "${zip_stem}.zip")
      set(package ${made})
    endif()
  endforeach()
  if(NOT package AND EXISTS ${CPACK_OUTPUT_FILE_PREFIX}/${zip_stem}.zip)
    set(package ${CPACK_OUTPUT_FILE_PREFIX}/${zip_stem}.zip)
  endif()
  if(NOT package)
    continue()
  endif()
  file(REMOVE_RECURSE ${unpacked})
  file(ARCHIVE_EXTRACT INPUT ${package} DESTINATION ${unpacked} PATTERNS ${zip_stem}/TAMLIN.exe)
  if(NOT EXISTS ${unpacked}/${zip_stem}/TAMLIN.exe)
    message(FATAL_ERROR "${package} holds no ${zip_stem}/TAMLIN.exe")
  endif()
  set(debug ${CPACK_OUTPUT_FILE_PREFIX}/${zip_stem}.debug)
  if(NOT EXISTS ${debug})
    message(FATAL_ERROR "no debug file ${debug} beside ${zip_stem}.zip")
  endif()
  file(SHA256 ${package} zip_sum)
  file(SHA256 ${unpacked}/${zip_stem}/TAMLIN.exe exe_sum)
  file(SHA256 ${debug} debug_sum)
  string(APPEND sums "${zip_sum}  ${zip_stem}.zip\n${exe_sum}  ${zip_stem}/TAMLIN.exe\n"
                     "${debug_sum}  ${zip_stem}.debug\n")
  file(REMOVE_RECURSE ${unpacked})
endforeach()
file(WRITE ${CPACK_OUTPUT_FILE_PREFIX}/SHA256SUMS "${sums}")
message(STATUS "checksums: ${CPACK_OUTPUT_FILE_PREFIX}/SHA256SUMS")
