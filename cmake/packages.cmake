# The built-in firmware packages: reads the rows of tools/packages.txt, checks
# each against what the catalogue can hold, and writes one C++ source per package
# (the package as one block of bytes) and one header that declares them all in
# catalogue order. Runs at configure time, and again whenever the list or an
# image changes. A row that does not fit stops the configuration with a message
# that names the package and the rule.
#
# Also runs as a script, for the test of its checks:
#   cmake -DTAMLIN_PACKAGE_LIST=FILE -DTAMLIN_SOURCE_DIR=DIR -DTAMLIN_OUT_DIR=DIR -P cmake/packages.cmake
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# The package block as the catalogue's design lays it out: the model name and its
# zero, then the version (minor, major, 0, 0), then the image.
set(TAMLIN_MODEL_NAME_LENGTH 11)
set(TAMLIN_IMAGE_HEADER_BYTES 16)

function(tamlin_package_error where model rule)
  message(FATAL_ERROR "${where}: package ${model}: ${rule}")
endfunction()

# The number of catalogue slots, as update/update.h gives it.
function(tamlin_catalogue_slots source_dir out_var)
  file(STRINGS ${source_dir}/update/update.h line REGEX "^constexpr int CatalogueSlots = [0-9]+")
  if(NOT line MATCHES "CatalogueSlots = ([0-9]+)")
    message(FATAL_ERROR "update/update.h: no 'constexpr int CatalogueSlots = N;' found")
  endif()
  set(${out_var} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

# The 16-bit little-endian word at byte offset of an image read as hex text.
function(tamlin_image_word hex offset out_var)
  math(EXPR low "${offset} * 2")
  math(EXPR high "${offset} * 2 + 2")
  string(SUBSTRING "${hex}" ${low} 2 low_byte)
  string(SUBSTRING "${hex}" ${high} 2 high_byte)
  string(TOUPPER "${high_byte}${low_byte}" digits)
  set(${out_var} "0x${digits}" PARENT_SCOPE)
endfunction()

# Reads and checks the list. Sets TAMLIN_PACKAGES (the model names in catalogue
# order) and, per model M, TAMLIN_PACKAGE_M_MINOR, _MAJOR (two hex digits each),
# _HW_ID, _B_CODE, _S_VERSION (0x and four hex digits each) and _IMAGE (the image
# file's path), in the caller's scope.
function(tamlin_read_packages list_file source_dir)
  tamlin_catalogue_slots(${source_dir} slots)
  file(STRINGS ${list_file} lines)
  # Messages name the list as the tree does, when it is the tree's own.
  set(shown ${list_file})
  string(FIND "${list_file}" "${source_dir}/" at)
  if(at EQUAL 0)
    file(RELATIVE_PATH shown ${source_dir} ${list_file})
  endif()
  set(models "")
  set(line_number 0)
  foreach(line IN LISTS lines)
    math(EXPR line_number "${line_number} + 1")
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    set(where "${shown}:${line_number}")
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(LENGTH fields field_count)
    list(GET fields 0 model)
    if(NOT field_count EQUAL 6)
      tamlin_package_error("${where}" "${model}"
        "a row holds six columns (model version hw_id b_code s_version image), not ${field_count}")
    endif()
    list(GET fields 1 version)
    list(GET fields 2 hw_id)
    list(GET fields 3 b_code)
    list(GET fields 4 s_version)
    list(GET fields 5 image)

    if(NOT model MATCHES "^[A-Za-z][A-Za-z0-9]*$")
      tamlin_package_error("${where}" "${model}"
        "the model name must be letters and digits, the first a letter (it also names the package's symbol)")
    endif()
    string(LENGTH "${model}" model_length)
    if(NOT model_length EQUAL TAMLIN_MODEL_NAME_LENGTH)
      tamlin_package_error("${where}" "${model}"
        "the model name must have ${TAMLIN_MODEL_NAME_LENGTH} characters, as the catalogue's package block holds them (it has ${model_length})")
    endif()
    if(model IN_LIST models)
      tamlin_package_error("${where}" "${model}" "the model is listed twice")
    endif()
    list(LENGTH models count)
    if(NOT count LESS slots)
      math(EXPR count "${count} + 1")
      tamlin_package_error("${where}" "${model}"
        "the catalogue has ${slots} slots (CatalogueSlots in update/update.h), all taken: this is package ${count}")
    endif()
    if(NOT version MATCHES "^([0-9A-Fa-f][0-9A-Fa-f])\\.([0-9A-Fa-f][0-9A-Fa-f])$")
      tamlin_package_error("${where}" "${model}"
        "the version must be major.minor with two hex digits each (the package's two version bytes), e.g. 01.07, not '${version}'")
    endif()
    set(major ${CMAKE_MATCH_1})
    set(minor ${CMAKE_MATCH_2})
    foreach(field hw_id b_code s_version)
      if(NOT "${${field}}" MATCHES "^0[xX][0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?$")
        tamlin_package_error("${where}" "${model}"
          "${field} must be a 16-bit hex number, 0x0000 to 0xFFFF, not '${${field}}'")
      endif()
      math(EXPR value "${${field}}" OUTPUT_FORMAT HEXADECIMAL)
      string(SUBSTRING "${value}" 2 -1 digits)
      string(TOUPPER "${digits}" digits)
      string(LENGTH "${digits}" digit_count)
      while(digit_count LESS 4)
        string(PREPEND digits "0")
        string(LENGTH "${digits}" digit_count)
      endwhile()
      set(${field} "0x${digits}")
    endforeach()
    # The first package that fits a device is the one it gets.
    foreach(earlier IN LISTS models)
      if("${hw_id}:${b_code}" STREQUAL "${TAMLIN_PACKAGE_${earlier}_IDENTITY}")
        tamlin_package_error("${where}" "${model}"
          "it has the hw_id and b_code of ${earlier}, listed before it, so it would never be chosen")
      endif()
    endforeach()
    if(NOT image MATCHES "^[a-z0-9_]+\\.bin$")
      tamlin_package_error("${where}" "${model}"
        "the image must be a file name in update/ of lower-case letters, digits and _, ending .bin, not '${image}'")
    endif()
    set(path ${source_dir}/update/${image})
    if(NOT EXISTS ${path})
      tamlin_package_error("${where}" "${model}"
        "its image update/${image} does not exist: run tools/make_images.py")
    endif()
    file(READ ${path} hex HEX LIMIT ${TAMLIN_IMAGE_HEADER_BYTES})
    string(LENGTH "${hex}" hex_length)
    if(hex_length LESS 32)
      tamlin_package_error("${where}" "${model}"
        "its image update/${image} is shorter than the ${TAMLIN_IMAGE_HEADER_BYTES}-byte image header")
    endif()
    string(SUBSTRING "${hex}" 0 2 tag)
    if(NOT tag STREQUAL "01")
      tamlin_package_error("${where}" "${model}"
        "its image update/${image} begins with the tag ${tag}, not 01 (a usable image): run tools/make_images.py")
    endif()
    set(offset 6)
    foreach(field hw_id b_code s_version)
      tamlin_image_word("${hex}" ${offset} in_image)
      if(NOT in_image STREQUAL "${${field}}")
        tamlin_package_error("${where}" "${model}"
          "its image update/${image} has ${field} ${in_image} in its header, the row ${${field}}: run tools/make_images.py")
      endif()
      math(EXPR offset "${offset} + 2")
    endforeach()

    list(APPEND models ${model})
    set(TAMLIN_PACKAGE_${model}_IDENTITY "${hw_id}:${b_code}")
    set(TAMLIN_PACKAGE_${model}_MINOR ${minor} PARENT_SCOPE)
    set(TAMLIN_PACKAGE_${model}_MAJOR ${major} PARENT_SCOPE)
    set(TAMLIN_PACKAGE_${model}_IMAGE ${path} PARENT_SCOPE)
    foreach(field hw_id b_code s_version)
      string(TOUPPER ${field} upper)
      set(TAMLIN_PACKAGE_${model}_${upper} ${${field}} PARENT_SCOPE)
    endforeach()
  endforeach()
  set(TAMLIN_PACKAGES ${models} PARENT_SCOPE)
endfunction()

# Writes content to path, touching the file only when it changes.
function(tamlin_write_if_changed path content)
  file(WRITE ${path}.tmp "${content}")
  file(COPY_FILE ${path}.tmp ${path} ONLY_IF_DIFFERENT)
  file(REMOVE ${path}.tmp)
endfunction()

# Writes out_dir/built_in_packages.h and one out_dir/IMAGE_package.cpp per package
# of TAMLIN_PACKAGES; sets TAMLIN_PACKAGE_SOURCES to the sources.
function(tamlin_write_packages out_dir)
  math(EXPR name_bytes "${TAMLIN_MODEL_NAME_LENGTH} + 1")
  set(declarations "")
  set(expansion "")
  set(rows "")
  set(sources "")
  foreach(model IN LISTS TAMLIN_PACKAGES)
    set(path ${TAMLIN_PACKAGE_${model}_IMAGE})
    file(READ ${path} hex HEX)
    string(LENGTH "${hex}" hex_length)
    math(EXPR image_bytes "${hex_length} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REPEAT "0x..," 16 row)
    string(REGEX REPLACE "(${row})" "\\1\n" bytes "${bytes}")
    get_filename_component(image ${path} NAME)
    get_filename_component(stem ${path} NAME_WE)
    string(APPEND declarations "extern const PackageBlock<${image_bytes}> ${model}Package;  // update/${image}\n")
    string(APPEND expansion " X(${model}Package)")
    string(APPEND rows " \\\n    X(${model}Package, \"${model}\", 0x${TAMLIN_PACKAGE_${model}_MAJOR}, "
           "0x${TAMLIN_PACKAGE_${model}_MINOR}, ${TAMLIN_PACKAGE_${model}_HW_ID}, ${TAMLIN_PACKAGE_${model}_B_CODE}, "
           "${TAMLIN_PACKAGE_${model}_S_VERSION}, \"${image}\")")
    set(source ${out_dir}/${stem}_package.cpp)
    string(CONCAT content
      "// Generated by cmake/packages.cmake from update/${image} and its row in\n"
      "// tools/packages.txt; do not edit.\n"
      "#include \"embedded/built_in_packages.h\"\n\n"
      "extern const PackageBlock<${image_bytes}> ${model}Package = {\n"
      "    \"${model}\",\n"
      "    {0x${TAMLIN_PACKAGE_${model}_MINOR}, 0x${TAMLIN_PACKAGE_${model}_MAJOR}, 0x00, 0x00},\n"
      "    {\n${bytes}\n}};\n")
    tamlin_write_if_changed(${source} "${content}")
    list(APPEND sources ${source})
  endforeach()
  string(CONCAT content
    "// Generated by cmake/packages.cmake from tools/packages.txt; do not edit.\n"
    "// The built-in firmware packages, each one block of bytes: the model name and\n"
    "// its zero, the version (minor, major, 0, 0), then the image.\n"
    "#pragma once\n\n"
    "#include <cstddef>\n#include <cstdint>\n\n"
    "template <size_t ImageBytes>\n"
    "struct PackageBlock {\n"
    "    char model_name[${name_bytes}];\n"
    "    uint8_t version[4];\n"
    "    uint8_t image[ImageBytes];\n"
    "};\n\n"
    "${declarations}\n"
    "// The packages in catalogue order, for expansions X(package).\n"
    "#define BUILT_IN_PACKAGES(X)${expansion}\n\n"
    "// Each package's row of tools/packages.txt in catalogue order, for expansions\n"
    "// X(package, model, major, minor, hw_id, b_code, s_version, image file).\n"
    "#define BUILT_IN_PACKAGE_ROWS(X)${rows}\n")
  tamlin_write_if_changed(${out_dir}/built_in_packages.h "${content}")
  set(TAMLIN_PACKAGE_SOURCES ${sources} PARENT_SCOPE)
endfunction()

# The build's entry: the packages of list_file embedded from out_dir, and the
# configuration run again when the list or an image changes.
function(tamlin_built_in_packages list_file out_dir)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${list_file} ${CMAKE_SOURCE_DIR}/update/update.h)
  tamlin_read_packages(${list_file} ${CMAKE_SOURCE_DIR})
  foreach(model IN LISTS TAMLIN_PACKAGES)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TAMLIN_PACKAGE_${model}_IMAGE})
  endforeach()
  file(MAKE_DIRECTORY ${out_dir})
  tamlin_write_packages(${out_dir})
  set(TAMLIN_PACKAGES ${TAMLIN_PACKAGES} PARENT_SCOPE)
  set(TAMLIN_PACKAGE_SOURCES ${TAMLIN_PACKAGE_SOURCES} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tamlin_read_packages(${TAMLIN_PACKAGE_LIST} ${TAMLIN_SOURCE_DIR})
  file(MAKE_DIRECTORY ${TAMLIN_OUT_DIR})
  tamlin_write_packages(${TAMLIN_OUT_DIR})
  message(STATUS "packages: ${TAMLIN_PACKAGES}")
endif()
