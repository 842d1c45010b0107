# Fails when PROGRAM imports a DLL that Windows may look for beside it, or when a
# DLL lies beside it. Windows takes an imported DLL from its system directory
# only when the DLL is one of its KnownDLLs; for any other (winmm.dll,
# version.dll, comctl32.dll, the compiler's run-time libraries, FTD2XX.dll) it
# searches the program's folder first.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE dump RESULT_VARIABLE read)
if(NOT read EQUAL 0)
  message(FATAL_ERROR "cannot read ${PROGRAM}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" names "${dump}")
if(NOT names)
  message(FATAL_ERROR "no imports found in ${PROGRAM}")
endif()
# KnownDLLs of every Windows from 7 on: what a program may import safely.
set(known_dlls
  kernel32.dll user32.dll gdi32.dll msvcrt.dll advapi32.dll shell32.dll shlwapi.dll
  ole32.dll oleaut32.dll comdlg32.dll imm32.dll ws2_32.dll)
foreach(entry IN LISTS names)
  string(REPLACE "DLL Name: " "" dll "${entry}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" lower)
  if(NOT lower IN_LIST known_dlls)
    message(FATAL_ERROR "${PROGRAM} imports ${dll}, which Windows looks for beside the program first")
  endif()
  message(STATUS "imports ${dll}")
endforeach()
get_filename_component(folder ${PROGRAM} DIRECTORY)
file(GLOB beside "${folder}/*.dll" "${folder}/*.DLL")
if(beside)
  message(FATAL_ERROR "DLLs beside the program: ${beside}")
endif()
