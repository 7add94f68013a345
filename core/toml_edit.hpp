// A small editor for TOML text that sets one table and leaves every other
// byte of the document as it was: comments, order, spacing and quoting. The
// TOML library re-reads the result; it cannot write a document back in its
// own layout.
#pragma once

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

}  // namespace bramblekey::toml_edit
