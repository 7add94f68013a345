// Cards: how the program files a question for the person (a missing key, an
// approval, a step only a person can do), with the cleaning of what an agent
// wrote on it and the rules for reusing a card already open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.hpp"
#include "core/db/db.hpp"
#include "core/tasks/types.hpp"

namespace bramblekey::tasks {

// The notes of a secret card whose key came by another way than its own
// answer. The first two are followed by the id of the card that brought it.
inline constexpr std::string_view kStoredThroughNote = "stored through task ";
inline constexpr std::string_view kDeliveredThroughNote = "delivered through task ";
inline constexpr std::string_view kGeneratedHereNote = "generated here by a request for the key";
inline constexpr std::string_view kKeptFromEnvNote =
    "stored from this directory's env file by a request for the key";
inline constexpr std::string_view kDeliveredHereNote = "delivered here by a request for the key";
inline constexpr std::string_view kImportedNote = "stored by an import of a bundle";

// The text of every replacement card: what is replaced and why, then where
// the new value goes (`written_to`, the env file of the directory that
// asked), or, for the person's own rotation, what to do with the old one.
std::string replace_why(std::string_view name, std::string_view reason,
                        const std::optional<fs::path>& written_to);

// --- Texts an agent supplies ---

// Drops control, zero-width, direction and byte-order characters, keeps the
// first `limit` characters and trims white space at both ends.
std::string clean_text(std::string_view text, size_t limit);
// Each step cleaned to 200 characters; empty ones dropped; at most 8.
std::vector<std::string> clean_steps(const std::vector<std::string>& steps);
// The link, trimmed, when it is an http(s) link of at most 300 bytes with no
// white space or control character in it; else none.
std::optional<std::string> clean_url(const std::optional<std::string>& url);

// --- Ids and times ---

// Where card numbers come from: each call gives one from 0 to 0xFFFFFE. The
// program draws them from the secure random source; a test passes its own.
using IdSource = std::function<std::uint32_t()>;
// Uniform over 0 to 0xFFFFFE from the secure random source.
std::uint32_t random_card_number();
// The kind letter, "_" and six lower-case hexadecimal digits (never ffffff).
std::string new_id(char letter, const IdSource& ids = random_card_number);
// Now plus task_ttl_hours, as time text.
std::string deadline(const config::Config& config);

// --- Card makers ---
//
// A new card's id is drawn from `ids`; one that a card already has is drawn
// again.

// The open secret card for the key in this directory, or a new one. Asked
// with `expects` "replace", an open plain card becomes a replacement card.
db::Task create_secret_task_kind(const config::Config& config, db::Db& db, const fs::path& project,
                                 std::string_view agent, std::string_view name,
                                 std::string_view identity, const SecretRequest& request,
                                 db::Expects expects, const IdSource& ids = random_card_number);
// The open approval card of this directory and group with the keys merged
// in (pairing and sensitive), or a new card. `keys` are "NAME@identity".
// `first`: whether a pairing card asks for the directory's first stored
// keys, as the request filing it judged before it did anything; none: judged
// by the grants the directory holds now.
db::Task create_approval_task(const Ctx& ctx, const fs::path& project, std::string_view agent,
                              const std::vector<std::string>& keys, ApprovalGroup group,
                              const IdSource& ids = random_card_number,
                              std::optional<bool> first = std::nullopt);
// The open human card asking exactly this, or a new one.
db::Task create_human_task(const Ctx& ctx, const fs::path& project, std::string_view agent,
                           const HumanRequest& request, const IdSource& ids = random_card_number);
// What a secret card says when its project's env file held a value for the
// name that no stash held as it was filed (`env_held`): that a paste writes
// over it, and how to keep it instead. It never holds the value.
std::string env_held_text(const db::Task& card, std::string_view env_file);
// Whether an approval card asks for its directory's first stored keys: a
// pairing card filed (or last given more keys) while the directory held no
// grant, which its reason then says.
bool asks_first_keys(const db::Task& card);
// "NAME@identity" as a card shows it: without "@default".
std::string display_key(std::string_view key);
// The key a card asks for as the person reads it, wherever it is shown: the
// name alone for the identity "default", else "NAME@identity". A directory
// may hold cards for one name under two identities, and only this tells
// them apart.
std::string key_label(std::string_view name, std::string_view identity);
// The key of a secret card so labelled (its name alone when it has no
// identity of its own); empty for a card without a name.
std::string key_label(const db::Task& card);

}  // namespace bramblekey::tasks
