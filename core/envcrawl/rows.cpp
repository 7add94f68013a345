/*
 * Turns the crawl's candidates into table rows: a row's identity is numbered first, the stash is
 * asked about that name and identity, and the answer together with the candidate's class sets the
 * state. Ticked rows are numbered afresh for storing.
 */
#include "rows.hpp"

namespace bramblekey::envcrawl {

RowState row_state(const std::vector<Candidate>& list, size_t index, Stored stored) {
  // The stash's answer outranks the class, so a filler already stored shows as InStash.
  if (stored == Stored::Same) return RowState::InStash;
  if (stored == Stored::Different) return RowState::Differs;
  const Candidate& c = list[index];
  if (c.cls == Class::Unregistered) return RowState::Unregistered;
  if (c.cls == Class::Placeholder) return RowState::Placeholder;
  if (is_ambiguous(list, index)) return RowState::Ambiguous;
  return RowState::Plausible;
}

std::vector<Row> table(const std::vector<Candidate>& list, std::string_view base,
                       const StashLookup& stored) {
  std::vector<Row> rows;
  rows.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    Row r;
    r.identity = identity_for(list, i, base);
    r.state = row_state(list, i, stored(list[i].name, r.identity, list[i].value));
    rows.push_back(std::move(r));
  }
  return rows;
}

// `ticked` needs an entry for each row. With three values of one name and the first unticked, the
// others get base and base2, though the table showed base2 and base3.
std::vector<std::string> chosen_identities(const std::vector<Candidate>& list,
                                           const std::vector<bool>& ticked, std::string_view base) {
  std::vector<std::string> out(list.size());
  for (size_t i = 0; i < list.size(); ++i)
    if (ticked[i])
      out[i] = identity_among(list, i, base, [&](size_t j) { return bool(ticked[j]); });
  return out;
}

}  // namespace bramblekey::envcrawl
