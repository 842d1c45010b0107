# Turns a built-in firmware image into a C++ source holding its package as one
# block of bytes: the model name and its zero, the four version bytes (minor,
# major, 0, 0), then the image. Runs at configure time and again whenever the
# image file changes.
function(tamlin_embed_package input symbol model minor major output)
  set(path ${CMAKE_SOURCE_DIR}/${input})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR image_size "${hex_length} / 2")

  set(prefix "")
  string(LENGTH "${model}" model_length)
  math(EXPR last "${model_length} - 1")
  foreach(i RANGE ${last})
    string(SUBSTRING "${model}" ${i} 1 c)
    string(HEX "${c}" h)
    string(APPEND prefix "${h}")
  endforeach()
  string(APPEND prefix "00${minor}${major}0000")
  string(LENGTH "${prefix}" prefix_length)
  math(EXPR prefix_size "${prefix_length} / 2")
  math(EXPR block_size "${prefix_size} + ${image_size}")

  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${prefix}${hex}")
  string(REGEX REPLACE "((0x..,){16})" "\\1\n" bytes "${bytes}")
  file(WRITE ${output}.tmp
    "// Generated from ${input}; do not edit.\n"
    "#include <cstddef>\n#include <cstdint>\n"
    "extern const uint8_t ${symbol}Package[${block_size}] = {\n${bytes}\n};\n"
    "extern const uint8_t* const ${symbol}Version = ${symbol}Package + ${model_length} + 1;\n"
    "extern const uint8_t* const ${symbol}Image = ${symbol}Package + ${prefix_size};\n"
    "extern const size_t ${symbol}ImageSize = ${image_size};\n")
  file(COPY_FILE ${output}.tmp ${output} ONLY_IF_DIFFERENT)
endfunction()
