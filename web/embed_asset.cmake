# Writes a C++ source that holds one web file byte for byte.
# Called at build time: cmake -DINPUT=... -DOUTPUT=... -DFUNCTION=... -P embed_asset.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from ${INPUT}; do not edit.\n"
"#include \"server/http/web_assets.h\"\n\n"
"namespace {\n"
"// One spare byte keeps the array valid when the file is empty.\n"
"constexpr unsigned char BYTES[${size} + 1] = {\n${bytes}0};\n"
"}  // namespace\n\n"
"std::string_view corvala::web::${FUNCTION}() {\n"
"  return {reinterpret_cast<const char*>(BYTES), ${size}};\n"
"}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
