# Writes a C++ source that carries every regular file below hostfiles/ inside
# the program, so the files in the repository are the only copy.
#   cmake -DDIR=<tree root> -DOUT=<output .cpp> -P embed_tree.cmake
file(GLOB_RECURSE names RELATIVE ${DIR} LIST_DIRECTORIES false ${DIR}/*)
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
set(content "// Generated from hostfiles/ at build time; do not edit.
#include \"hostfiles/bundle.h\"

namespace steerd::hostfiles {
namespace {
${arrays}}  // namespace

const Tree& Bundle() {
  static const Tree tree{{
${entries}  }};
  return tree;
}

}  // namespace steerd::hostfiles
")
# Rewrite only on change so dependants are not rebuilt needlessly.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
