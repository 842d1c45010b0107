# Turns a binary file into a C++ source that defines a byte array and its size,
# at configure time and again whenever the file changes.
function(tamlin_embed_binary input symbol output)
  set(path ${CMAKE_SOURCE_DIR}/${input})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
  file(WRITE ${output}.tmp
    "// Generated from ${input}; do not edit.\n"
    "#include <cstddef>\n#include <cstdint>\n"
    "extern const uint8_t ${symbol}[${size}] = {\n${bytes}\n};\n"
    "extern const size_t ${symbol}Size = ${size};\n")
  file(COPY_FILE ${output}.tmp ${output} ONLY_IF_DIFFERENT)
endfunction()
