# Fails unless LIBRARY (the stand-in FTD2XX.dll) exports exactly the calls of the
# list CALLS (adapter/d2xx_calls.h), each under the library's plain name
# "FT_<name>" that the program's loader asks GetProcAddress for. A 32-bit DLL of
# __stdcall functions exports decorated names (FT_Close@4) unless its
# module-definition file binds each plain name to its symbol.
cmake_minimum_required(VERSION 3.25)
# The entries of the list's macro, not the examples of its comment.
file(READ ${CALLS} list_text)
string(FIND "${list_text}" "#define TAMLIN_D2XX_CALLS(X)" start)
string(SUBSTRING "${list_text}" ${start} -1 list_text)
string(REGEX MATCHALL "X\\(FT_STATUS, [A-Za-z]+," entries "${list_text}")
set(expected "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "X\\(FT_STATUS, ([A-Za-z]+)," "FT_\\1" name "${entry}")
  list(APPEND expected ${name})
endforeach()
if(NOT expected)
  message(FATAL_ERROR "no calls found in ${CALLS}")
endif()
execute_process(COMMAND ${OBJDUMP} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE read)
if(NOT read EQUAL 0)
  message(FATAL_ERROR "cannot read ${LIBRARY}")
endif()
# The export table's names, one a line: "\t[   3] FT_GetStatus".
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)*" table "${dump}")
string(REGEX MATCHALL "\n\t\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(exported "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\n\t\\[ *[0-9]+\\] " "" name "${row}")
  list(APPEND exported "${name}")
endforeach()
list(SORT expected)
list(SORT exported)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "${LIBRARY} exports\n  ${exported}\nwhere the loader asks for\n  ${expected}")
endif()
list(LENGTH exported count)
message(STATUS "${count} exports, each by its plain name: ${exported}")
