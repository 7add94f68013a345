// What onboarding makes of the crawl's candidates: the identity each row is
// shown and stored under, what it starts as (and so whether it starts
// ticked), and the identities the chosen rows are stored under. Onboarding
// only words and prints these.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/envcrawl/crawl.hpp"
#include "core/secret.hpp"

namespace bramblekey::envcrawl {

// What the stash holds under a row's key, against the row's value.
enum class Stored { None, Same, Different };

// What a row starts as, in the order the tests are made.
enum class RowState {
  // The stash holds this value under the row's key.
  InStash,
  // The stash holds another value there: replacing it is asked for.
  Differs,
  // Not stored; a name the registry does not know.
  Unregistered,
  // Not stored; a registered name whose value looks like a filler.
  Placeholder,
  // Not stored; one of several values under one registered name.
  Ambiguous,
  // Not stored; a registered name with a real-looking value.
  Plausible,
};

// One row of the table.
struct Row {
  // Counting every earlier row of the same name: base, base2, base3, ...
  std::string identity;
  RowState state = RowState::Unregistered;
  // Only a plausible row starts ticked: the others need the person's look.
  bool ticked() const { return state == RowState::Plausible; }
  // Only a row whose value differs from the stash's asks before it replaces.
  bool differs() const { return state == RowState::Differs; }
};

// What the stash holds under NAME@identity, against `value`.
using StashLookup = std::function<Stored(const std::string& name, const std::string& identity,
                                         const Secret& value)>;

// What the row at `index` starts as, when its key holds `stored`.
RowState row_state(const std::vector<Candidate>& list, size_t index, Stored stored);
// Every row of the table, in the list's order; each key is looked up once.
std::vector<Row> table(const std::vector<Candidate>& list, std::string_view base,
                       const StashLookup& stored);
// The identity each ticked row is stored under, numbered among the ticked
// rows only, so the first chosen value of a name gets `base` whichever row it
// was; empty for a row not ticked.
std::vector<std::string> chosen_identities(const std::vector<Candidate>& list,
                                           const std::vector<bool>& ticked, std::string_view base);

}  // namespace bramblekey::envcrawl
