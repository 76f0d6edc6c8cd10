# Writes the built-in catalogue's bytes as a C++ array: cmake -DINPUT=catalog.json -DOUTPUT=file.cpp -P this.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR byte_count "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the list into lines of 32 bytes, so that the generated file stays readable by tools.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}"
"// The built-in model catalogue, embedded from catalog/catalog.json at build time (generated; do not edit).
#include <cstddef>
#include <string_view>

namespace qorv::infer {

namespace {
const unsigned char kCatalogBytes[${byte_count} + 1] = {
${bytes}0x00};
}  // namespace

// The built-in catalogue's JSON text.
std::string_view builtin_catalog_text() {
    return std::string_view(reinterpret_cast<const char*>(kCatalogBytes), std::size_t{${byte_count}});
}

}  // namespace qorv::infer
")
