// What a JSON or TOML reader says about a file that does not parse, fit for
// an error text: where the fault is and what kind it is, never the file's
// bytes. The libraries' own messages quote the text they were reading,
// which in an agent tool's file is as likely as not another server's key,
// and a newer release may word them, and quote, differently. So no part of
// a library's message is ever shown: it is only read to tell which fault it
// is, and the text is built from the library's position and a description
// of that fault kept here. A fault not known here gets a description that
// says only that the file cannot be read there.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace bramblekey::reader_fault {

// A fault the JSON library met while reading `input`: "parse error at line 3,
// column 40: syntax error while parsing object - invalid string: missing
// closing quote".
std::string json(const nlohmann::json::exception& e, std::string_view input);
// A fault the JSON library met while writing a document.
std::string json_write(const nlohmann::json::exception& e);

// A fault the TOML library met, from its description (read, never shown)
// and where the fault begins: "Error while parsing key-value pair: expected
// '=' (line 2, column 5)".
std::string toml(std::string_view description, std::size_t line, std::size_t column);

}  // namespace bramblekey::reader_fault
