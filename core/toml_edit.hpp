// A small editor for TOML text that changes one table or one top-level
// setting and leaves every other byte of the document as it was: comments,
// order, spacing and quoting. The TOML library re-reads the result; it
// cannot write a document back in its own layout. Callers re-read what the
// editor gives them and refuse a result that does not mean what they asked.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bramblekey::toml_edit {

// One key of the table being set, with its value already written as TOML.
using Entry = std::pair<std::string, std::string>;

// The document with the table `parent`.`name` (both top-level bare keys)
// holding exactly `entries`, in their order. Whatever defined that table
// before goes: a [parent.name] table (replaced where it stood) with its
// [parent.name.*] sub-tables, "name = ..." and "name.x = ..." keys under
// [parent], top-level "parent.name... = ..." keys, or a member of an inline
// `parent = { ... }` table (replaced inside the braces). With none of these,
// a new [parent.name] table is appended at the end. Throws Error when the
// text has a shape it cannot follow; the caller re-reads the result anyway.
std::string set_table(std::string_view doc, std::string_view parent, std::string_view name,
                      const std::vector<Entry>& entries);

// The document without any of the definitions of `parent`.`name` that
// set_table replaces (a [parent.name] block goes with the empty line before
// it); none when there is none.
std::optional<std::string> remove_table(std::string_view doc, std::string_view parent,
                                        std::string_view name);

// The document with the top-level setting `key` holding `value` (already
// written as TOML): its value replaced where it stands, or a new line after
// the last top-level setting.
std::string set_value(std::string_view doc, std::string_view key, std::string_view value);
// The document without the line(s) of the top-level setting `key`.
std::string remove_key(std::string_view doc, std::string_view key);
// The document with the elements at `drop` taken out of the top-level array
// `key`, which must hold `count` elements; an element alone on its line goes
// with that line and its comment. None when the array is not there in that
// form.
std::optional<std::string> remove_elements(std::string_view doc, std::string_view key, size_t count,
                                           const std::vector<size_t>& drop);

}  // namespace bramblekey::toml_edit
