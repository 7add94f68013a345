# Turns a file into a C++ source that defines its bytes as a string view.
file(READ ${IN} content HEX)
string(LENGTH "${content}" hexlen)
math(EXPR len "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${content}")
file(WRITE ${OUT} "// Generated from registry/providers.json; do not edit.\n"
  "#include <string_view>\n"
  "namespace bramblekey::registry::detail {\n"
  "static const char kData[] = {${bytes} 0};\n"
  "std::string_view embedded_json() { return {kData, ${len}}; }\n"
  "}  // namespace bramblekey::registry::detail\n")
