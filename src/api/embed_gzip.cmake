# Compresses the contract document with gzip and writes it as a C++ byte
# array. Run as: cmake -DIN=<file> -DOUT=<file.cpp> -P embed_gzip.cmake
get_filename_component(out_dir ${OUT} DIRECTORY)
set(gz ${out_dir}/openapi.yaml.gz)
# A plain copy first: the raw archive format takes regular files only.
configure_file(${IN} ${out_dir}/openapi.yaml COPYONLY)
file(ARCHIVE_CREATE OUTPUT ${gz} PATHS ${out_dir}/openapi.yaml FORMAT raw COMPRESSION GZip
     COMPRESSION_LEVEL 9)
file(READ ${gz} hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Generated from the contract document at build time; do not edit.\n"
                  "#include <cstddef>\n\nnamespace steerd::api::internal {\n\n"
                  "extern const unsigned char kContractGzip[] = {\n${bytes}};\n"
                  "extern const size_t kContractGzipSize = ${size};\n\n}  // namespace steerd::api::internal\n")
