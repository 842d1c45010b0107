# The build's checks of the package list: a row that the catalogue cannot hold
# stops cmake/packages.cmake with a message that names the package and the
# rule, and the tree's own list passes.
#   cmake -DTAMLIN_SOURCE_DIR=DIR -DWORK_DIR=DIR -P tests/core/operations/package_list_test.cmake
cmake_minimum_required(VERSION 3.25)

set(alpha "NorvikAlpha 01.07 0x06F1 0x0204 0x013F norvik_alpha.bin")
set(bravo "NorvikBravo 01.07 0x06F2 0x0204 0x013F norvik_bravo.bin")

# A tree of the checks' own: the real update/update.h and images, and two made-up
# images that are text (too short for a header; a header with the tag 'X').
set(tree ${WORK_DIR}/tree)
file(REMOVE_RECURSE ${WORK_DIR})
file(COPY ${TAMLIN_SOURCE_DIR}/update/update.h ${TAMLIN_SOURCE_DIR}/update/norvik_alpha.bin
     ${TAMLIN_SOURCE_DIR}/update/norvik_bravo.bin DESTINATION ${tree}/update)
file(WRITE ${tree}/update/short.bin "01")
file(WRITE ${tree}/update/tagged.bin "XXXXXXXXXXXXXXXXXXXXXXXX")
# The same tree with a single catalogue slot.
file(COPY ${tree}/update DESTINATION ${WORK_DIR}/one_slot)
file(READ ${tree}/update/update.h header)
string(REGEX REPLACE "CatalogueSlots = [0-9]+" "CatalogueSlots = 1" header "${header}")
file(WRITE ${WORK_DIR}/one_slot/update/update.h "${header}")

set(failed "")
set(case_number 0)

# Runs the checks on a list of rows in source tree dir; expect is the regular
# expression that the failure's message must match, or PASS.
function(check name dir expect)
  math(EXPR case_number "${case_number} + 1")
  set(case_number ${case_number} PARENT_SCOPE)
  set(list_file ${WORK_DIR}/list_${case_number}.txt)
  string(JOIN "\n" rows ${ARGN})
  file(WRITE ${list_file} "# ${name}\n${rows}\n")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DTAMLIN_PACKAGE_LIST=${list_file} -DTAMLIN_SOURCE_DIR=${dir}
            -DTAMLIN_OUT_DIR=${WORK_DIR}/out_${case_number} -P ${TAMLIN_SOURCE_DIR}/cmake/packages.cmake
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake folds long messages over several lines.
  string(REGEX REPLACE "[ \n]+" " " message "${err}")
  if(expect STREQUAL "PASS")
    if(NOT status EQUAL 0)
      list(APPEND failed "${name}: failed: ${message}")
    endif()
  elseif(status EQUAL 0)
    list(APPEND failed "${name}: passed, expected a failure matching '${expect}'")
  elseif(NOT message MATCHES "${expect}")
    list(APPEND failed "${name}: message '${message}' does not match '${expect}'")
  endif()
  set(failed "${failed}" PARENT_SCOPE)
endfunction()

check("both built-in packages" ${tree} PASS ${alpha} ${bravo})
check("a short model name" ${tree}
      "list_[0-9]+.txt:2: package Norvik: the model name must have 11 characters.* .it has 6."
      "Norvik 01.07 0x06F1 0x0204 0x013F norvik_alpha.bin")
check("a long model name" ${tree}
      "package NorvikAlphaX: the model name must have 11 characters.* .it has 12."
      "NorvikAlphaX 01.07 0x06F1 0x0204 0x013F norvik_alpha.bin")
check("a model name that is no symbol" ${tree}
      "package Norvik-Alph: the model name must be letters and digits"
      "Norvik-Alph 01.07 0x06F1 0x0204 0x013F norvik_alpha.bin")
check("a column missing" ${tree} "package NorvikAlpha: a row holds six columns.*, not 5"
      "NorvikAlpha 01.07 0x06F1 0x0204 0x013F")
check("the version in another form" ${tree} "package NorvikAlpha: the version must be major.minor.* not .1.7."
      "NorvikAlpha 1.7 0x06F1 0x0204 0x013F norvik_alpha.bin")
check("an hw_id of 17 bits" ${tree} "package NorvikAlpha: hw_id must be a 16-bit hex number"
      "NorvikAlpha 01.07 0x106F1 0x0204 0x013F norvik_alpha.bin")
check("a model twice" ${tree} "list_[0-9]+.txt:3: package NorvikAlpha: the model is listed twice"
      ${alpha} ${alpha})
check("a package that is never chosen" ${tree}
      "package NorvikOther: it has the hw_id and b_code of NorvikAlpha, listed before it"
      ${alpha} "NorvikOther 01.07 0x6f1 0x204 0x0140 norvik_alpha.bin")
check("more packages than slots" ${WORK_DIR}/one_slot
      "package NorvikBravo: the catalogue has 1 slots .CatalogueSlots in update/update.h., all taken: this is package 2"
      ${alpha} ${bravo})
check("an image not made" ${tree}
      "package NorvikCharl: its image update/norvik_charl.bin does not exist: run tools/make_images.py"
      "NorvikCharl 01.07 0x06F3 0x0204 0x013F norvik_charl.bin")
check("an image outside update/" ${tree} "package NorvikAlpha: the image must be a file name in update/"
      "NorvikAlpha 01.07 0x06F1 0x0204 0x013F ../norvik_alpha.bin")
check("an image shorter than its header" ${tree}
      "package NorvikAlpha: its image update/short.bin is shorter than the 16-byte image header"
      "NorvikAlpha 01.07 0x06F1 0x0204 0x013F short.bin")
check("an image that is not usable" ${tree}
      "package NorvikAlpha: its image update/tagged.bin begins with the tag 58, not 01"
      "NorvikAlpha 01.07 0x06F1 0x0204 0x013F tagged.bin")
check("an image older than its row" ${tree}
      "package NorvikBravo: its image update/norvik_bravo.bin has s_version 0x013F in its header, the row 0x0140"
      ${alpha} "NorvikBravo 01.07 0x06F2 0x0204 0x0140 norvik_bravo.bin")
check("an image of another model" ${tree}
      "package NorvikBravo: its image update/norvik_alpha.bin has hw_id 0x06F1 in its header, the row 0x06F2"
      "NorvikBravo 01.07 0x06F2 0x0204 0x013F norvik_alpha.bin")

# The tree's own list, with the images committed beside it.
execute_process(
  COMMAND ${CMAKE_COMMAND} -DTAMLIN_PACKAGE_LIST=${TAMLIN_SOURCE_DIR}/tools/packages.txt
          -DTAMLIN_SOURCE_DIR=${TAMLIN_SOURCE_DIR} -DTAMLIN_OUT_DIR=${WORK_DIR}/out_tree
          -P ${TAMLIN_SOURCE_DIR}/cmake/packages.cmake
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  list(APPEND failed "tools/packages.txt: ${err}")
endif()

if(failed)
  list(JOIN failed "\n  " text)
  message(FATAL_ERROR "package list checks:\n  ${text}")
endif()
message(STATUS "${case_number} package lists checked")
