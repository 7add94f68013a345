# Turns registry/providers.json into a C++ source that defines its bytes as a
# string view, with an index of its entries by name: each entry's own JSON
# text, so a look-up parses one small entry instead of the whole document.
# A later entry of the same name wins, as in the full table.
file(READ ${IN} json)

function(as_chars text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," chars "${hex}")
  set(${out} "${chars}" PARENT_SCOPE)
endfunction()

as_chars("${json}" all_chars)
string(LENGTH "${json}" len)

string(JSON count LENGTH "${json}" providers)
set(names)
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON name GET "${json}" providers ${i} name)
    if(NOT name MATCHES "^[A-Za-z0-9_]+$")
      message(FATAL_ERROR "providers[${i}]: name '${name}' is not an env var name")
    endif()
    string(JSON entry GET "${json}" providers ${i})
    set(entry_${name} "${entry}")
    set(index_${name} ${i})
    list(APPEND names ${name})
  endforeach()
endif()
list(REMOVE_DUPLICATES names)
list(SORT names)

set(defs "")
set(rows "")
foreach(name ${names})
  as_chars("${entry_${name}}" chars)
  string(LENGTH "${entry_${name}}" n)
  string(APPEND defs "static const char kEntry_${name}[] = {${chars} 0};\n")
  string(APPEND rows "    {\"${name}\", {kEntry_${name}, ${n}}, ${index_${name}}},\n")
endforeach()
list(LENGTH names rows_count)
if(rows_count EQUAL 0)
  set(rows "    {{}, {}, 0},\n")
endif()

file(WRITE ${OUT}.new "// Generated from registry/providers.json; do not edit.\n"
  "#include \"core/registry.hpp\"\n"
  "namespace bramblekey::registry::detail {\n"
  "static const char kData[] = {${all_chars} 0};\n"
  "std::string_view embedded_json() { return {kData, ${len}}; }\n"
  "${defs}"
  "static const IndexEntry kIndex[] = {\n${rows}};\n"
  "std::span<const IndexEntry> embedded_index() { return {kIndex, ${rows_count}}; }\n"
  "}  // namespace bramblekey::registry::detail\n")
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
