# cmake -DOUTPUT=<file.cpp> -DRULES_DIR=<dir> -DPACKS=<name|name|...> -P embed_rule_packs.cmake
# Writes the built-in rule pack texts into a C++ source, byte for byte (line ends included).
string(REPLACE "|" ";" packs "${PACKS}")
set(body "")
set(entries "")
set(index 0)
foreach(pack IN LISTS packs)
  file(READ "${RULES_DIR}/${pack}.json" hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  # 16 bytes per source line, each byte as a \xNN escape.
  string(REGEX REPLACE "([0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f])" "\\1\n" hex "${hex}")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REGEX REPLACE "\n$" "" escaped "${escaped}")
  string(REPLACE "\n" "\"\n    \"" escaped "${escaped}")
  string(APPEND body "constexpr char pack_${index}[] =\n    \"${escaped}\";\n")
  string(APPEND entries "    std::string_view(pack_${index}, ${byte_count}),\n")
  math(EXPR index "${index} + 1")
endforeach()
set(content "// Generated from src/store/rules by embed_rule_packs.cmake; do not edit.
#include \"store/builtin_pack_texts.h\"

namespace cw::store::detail {

namespace {
${body}}  // namespace

const std::string_view kBuiltinPackTexts[${index}] = {
${entries}};

}  // namespace cw::store::detail
")
file(WRITE "${OUTPUT}.tmp" "${content}")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
