# Writes a C++ source that carries every regular file below a folder inside
# the program, so the files in the repository are the only copy. A missing
# folder gives an empty tree.
#   cmake -DDIR=<tree root> -DOUT=<output .cpp> [-DHEADER=<header> -DNS=<namespace>
#         -DFUNC=<function>] -P embed_tree.cmake
# The function returns a `const steerd::hostfiles::Tree&`; the defaults make
# the host bundle.
if(NOT HEADER)
  set(HEADER "hostfiles/bundle.h")
  set(NS "steerd::hostfiles")
  set(FUNC "Bundle")
endif()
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
  string(APPEND arrays "const unsigned char kFile${index}[] = {${bytes}0};\n")
  string(APPEND entries "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(kFile${index}), ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated at build time; do not edit.
#include \"${HEADER}\"

namespace ${NS} {
namespace {
${arrays}}  // namespace

const hostfiles::Tree& ${FUNC}() {
  static const hostfiles::Tree tree{{
${entries}  }};
  return tree;
}

}  // namespace ${NS}
")
# Rewrite only on change so dependants are not rebuilt needlessly.
if(EXISTS ${OUT})
  file(READ ${OUT} old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE ${OUT} "${content}")
