# Writes a C++ source that carries every migrations/*.sql file inside the
# program, so the files in the repository are the only copy.
#   cmake -DDIR=<migrations dir> -DOUT=<output .cpp> -P embed_schema.cmake
file(GLOB names RELATIVE ${DIR} ${DIR}/*.sql)
list(SORT names)
set(arrays "")
set(entries "")
set(index 0)
foreach(name ${names})
  file(READ ${DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const char kFile${index}[] = {${bytes}0};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from migrations/*.sql at build time; do not edit.
#include \"dbx/schema.h\"

namespace steerd::dbx {
namespace {
${arrays}}  // namespace

const Schema& ControlSchema() {
  static const Schema schema{{
${entries}  }};
  return schema;
}

}  // namespace steerd::dbx
")
# Rewrite only on change so dependants are not rebuilt needlessly.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
