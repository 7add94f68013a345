// Reading and editing the JSON configuration files of agent tools. The JSON
// library reads a document into values and writes it back in its own
// layout; these make sure that costs nothing but layout (every value comes
// back the same), and take one member out of the text itself when the rest
// must keep every byte.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bramblekey::cli::cmd::init::json_edit {

struct Parsed {
  nlohmann::json doc;
  // Why writing `doc` back would not give back every value of the text: a
  // number the library would spell as another number, a key given twice
  // (only one of the values survives), nesting too deep to write back.
  std::optional<std::string> unclean;
};

// Parses `text`; throws Error with the reader's message when it is not JSON.
Parsed parse(std::string_view text);

// Whether two JSON number texts name the same number ("1e5" and "100000.0"
// do; "1.0000000000000001" and "1.0" do not).
bool same_number(std::string_view a, std::string_view b);

// `text` with the member `name` of the top-level object's member `outer`
// taken out of the text, with the comma that separated it; every other byte
// stays. None when there is no such member. Throws Error when the text has
// `outer`, or `name` in it, more than once, or `outer` is not an object.
std::optional<std::string> remove_member(std::string_view text, std::string_view outer,
                                         std::string_view name);
// The same for the member `name` of the top-level object itself.
std::optional<std::string> remove_top_member(std::string_view text, std::string_view name);

}  // namespace bramblekey::cli::cmd::init::json_edit
