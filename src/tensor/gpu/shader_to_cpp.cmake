# cmake -DSPV=file.spv -DNAME=name -DOUT=file.cpp -P shader_to_cpp.cmake
# Writes the SPIR-V module as a C++ array of its 32-bit words (read from the file's little-endian
# bytes, so the values are right whatever the compiling machine), which every toolchain compiles.
file(READ ${SPV} _hex HEX)
string(LENGTH "${_hex}" _len)
math(EXPR _rem "${_len} % 8")
if(_len EQUAL 0 OR NOT _rem EQUAL 0)
  message(FATAL_ERROR "${SPV}: not a whole number of 32-bit words")
endif()
if(NOT _hex MATCHES "^03022307")
  message(FATAL_ERROR "${SPV}: not a SPIR-V module")
endif()
math(EXPR _bytes "${_len} / 2")
# Each word's four bytes, reversed into its value; eight words to a line.
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1u," _words "${_hex}")
string(REGEX REPLACE "(0x........u,0x........u,0x........u,0x........u,0x........u,0x........u,0x........u,0x........u,)" "\\1\n    " _words "${_words}")
set(_text "// Generated from ${NAME}.spv: the shader's SPIR-V words.\n#include <cstdint>\n\n")
string(APPEND _text "extern \"C\" const std::uint32_t vashtralen_spv_${NAME}[] = {\n    ${_words}\n};\n")
string(APPEND _text "extern \"C\" const std::uint64_t vashtralen_spv_${NAME}_size = ${_bytes};\n")
file(WRITE ${OUT}.tmp "${_text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
