// The person's answers to cards: a pasted value for a secret card, a yes or
// no on an approval, a human step done, and declining any card.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db/db.hpp"
#include "core/secret.hpp"
#include "core/tasks/card.hpp"
#include "core/tasks/types.hpp"

namespace bramblekey::tasks {

// The way a pasted value came in. The full inbox and a person's terminal are
// the person's own; a one-card link (which an agent hands out) and `answer`
// run with no person at a terminal are limited.
enum class Channel { Inbox, Terminal, CardLink, AgentAnswer };
bool is_limited(Channel channel);
// The detail of the "store" row of a value pasted through `channel`.
std::string_view channel_detail(Channel channel);
// The channel a "store" row's detail names, if it names one.
std::optional<Channel> channel_of_detail(std::string_view detail);

// Stores a pasted value for a pending secret card: checked (length, the
// card's pattern, the provider unless `skip_check`), then stashed, recorded
// (with the channel on its "store" row) and the card closed in one
// transaction, then written into the card project's env file, and for a
// replacement into every other directory with a standing grant. A limited
// channel may not reach directories other than the card's, nor answer a card
// the person filed. A value a paste cut short left in the stash is replaced
// only through the card it came through, and a person's paste only by the
// person. `value` is wiped on return.
AnswerResult answer_secret_by(const Ctx& ctx, Channel channel, const db::Task& task, Secret value,
                              bool skip_check);
// What keeps a limited channel from pasting a value for a secret card: the
// person filed it, or the value would reach other directories too.
enum class PasteBar { None, FiledByPerson, FansOut };
PasteBar limited_paste_bar(const Ctx& ctx, const db::Task& card);
// Closes, as answered, every other open secret card for the key of
// `answered`, inside the caller's transaction: the key they ask for has a
// value now, so their requests go on to receive it where a grant allows, or
// to ask for approval of it, instead of overwriting it. A paste through a
// `limited` channel leaves the cards the person filed open.
void close_sibling_secret_cards(db::Db& db, const db::Task& answered, bool limited);
// Closes, as answered with `note`, the open secret cards for the key in
// `project`: the key's value has just reached that directory.
void close_secret_cards_in(db::Db& db, std::string_view project, std::string_view name,
                           std::string_view identity, std::string_view note);
// Whether `card` was closed that way rather than answered itself.
bool closed_by_sibling(const db::Task& card);
// Whether storing a value for this card would also reach directories other
// than its project.
bool fans_out(const Ctx& ctx, const db::Task& task);
// The agent label of the cards the person files themselves (a rotation).
inline constexpr std::string_view kPersonAgent = "human";
// Whether the person filed `card`: only the person answers or declines it,
// so no agent can put its own value in place of the person's key, nor close
// the replacement the person asked for.
bool filed_by_person(const db::Task& card);

// Denies or allows an approval card. `seen` is what the person was shown;
// when given, the card must still list exactly those entries. Allowing
// records the grants and closes the card in one transaction, then delivers
// the listed keys.
AnswerResult answer_approval(const Ctx& ctx, const db::Task& task, ApprovalDecision decision,
                             const std::optional<std::vector<std::string>>& seen);
// Marks a human card done, with the person's answer as its note.
AnswerResult answer_human(const Ctx& ctx, const db::Task& task,
                          const std::optional<std::string>& answer);
// Declines a card of any kind, with an optional note for the agent.
AnswerResult deny(const Ctx& ctx, const db::Task& task, const std::optional<std::string>& note);
// "NAME@identity" into its name and identity; "default" when there is no
// "@" or it is the last character.
std::pair<std::string, std::string> split_identity(std::string_view text);

}  // namespace bramblekey::tasks
