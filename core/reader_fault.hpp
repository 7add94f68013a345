// What a JSON or TOML reader says about a file that does not parse, fit for
// an error text: where the fault is and what kind it is, never the file's
// bytes. The libraries end their messages with the text they were reading,
// which in an agent tool's file is as likely as not another server's key;
// that quote goes, and so does the JSON library's tag naming its exception
// ("[json.exception.parse_error.101] ").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bramblekey::reader_fault {

// From the JSON library's what(): "parse error at line 3, column 40: syntax
// error while parsing object - invalid string: missing closing quote".
std::string json(std::string_view what);

// From the TOML library's description and where the fault begins: "Error
// while parsing key-value pair: expected '=' (line 2, column 5)".
std::string toml(std::string_view description, std::size_t line, std::size_t column);

}  // namespace bramblekey::reader_fault
