// One machine for the bundle tests: a person's world (its own home with the
// plaintext stash) with helpers to store keys directly, read back what the
// stash and the index hold, and drive `export` and `import` at a terminal.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bundle/format.hpp"
#include "core/db/db.hpp"
#include "core/stash/file.hpp"
#include "e2e/world.hpp"
#include "support/pty.hpp"
#include "support/support.hpp"

namespace bramblekey::test {

// Sealing and opening a bundle is memory-hard work of fixed cost (Argon2id
// over 64 MiB, in the program and twice in the independent reader) that a
// loaded machine stretches without bound. The bundle tests do not time it:
// what they start is waited for until it shows what is awaited or ends, and
// the runner's own limit on the whole test stays the only guard against a
// hang.
inline constexpr int kUntilItEnds = 24 * 60 * 60;

class Machine : public e2e::World {
 public:
  stash::FileStash file_stash() const { return stash::FileStash(home() / "insecure-stash.json"); }
  db::Db db() const { return db::Db::open(home() / "bramblekey.db"); }

  // Stores a value with its index row, as the program would have.
  void store(const db::SecretMeta& row, const std::string& value) {
    file_stash().set(stash::stash_key(row.name, row.identity), Secret(value));
    db().upsert_secret(row);
  }
  void store(const std::string& name, const std::string& identity, const std::string& value) {
    db::SecretMeta row;
    row.name = name;
    row.identity = identity;
    row.created = "2026-01-01T00:00:00Z";
    store(row, value);
  }
  std::optional<std::string> value(const std::string& name, const std::string& identity) const {
    std::optional<Secret> v = file_stash().get(stash::stash_key(name, identity));
    return v ? std::optional<std::string>(std::string(v->view())) : std::nullopt;
  }
  // Everything stash and index hold, to prove that nothing changed.
  std::string state() const {
    std::string s;
    std::error_code ec;
    if (fs::exists(home() / "insecure-stash.json", ec))
      s += read_file(home() / "insecure-stash.json");
    if (fs::exists(home() / "bramblekey.db", ec))
      for (const db::SecretMeta& m : db().list_secrets())
        s += "\n" + nlohmann::ordered_json(m).dump();
    return s;
  }

  // `import` at a terminal: the passphrase typed at its prompt, then, once
  // the bundle is open (the hidden prompt discards what was typed ahead of
  // it), `answers` and, with `close_input`, the end of input.
  ProcessResult at_terminal(const std::vector<std::string>& args, const std::string& passphrase,
                            const std::string& answers = {}, bool close_input = false) {
    auto t = terminal(user(), args);
    if (t->wait_for("passphrase: ", kUntilItEnds)) {
      t->type(passphrase + "\n");
      if ((!answers.empty() || close_input) && t->wait_for("bundle from ", kUntilItEnds)) {
        t->type(answers);
        if (close_input) t->end_input();
      }
    }
    ProcessResult r;
    r.status = t->wait(kUntilItEnds);
    r.out = t->output();
    keep_output(r.out);
    return r;
  }
};

// The payload a test seals itself.
inline bundle::Entry entry(const std::string& name, const std::string& identity,
                           const std::string& value) {
  bundle::Entry e;
  e.name = name;
  e.identity = identity;
  e.value = Secret(value);
  e.created = "2025-05-05T05:05:05Z";
  return e;
}

// Sealed at the cheapest costs the format accepts.
inline std::string cheap_seal(const bundle::Payload_& p, const std::string& passphrase) {
  return bundle::seal_with_costs(p, Secret(passphrase), {19456, 2, 1});
}

inline void write_bytes(const fs::path& p, const std::string& bytes) {
  write_file(p, bytes);
}

// The independent reader and writer of bundle files.
inline ProcessResult bundle_tool(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   BRAMBLEKEY_SOURCE_DIR "/tests/cli/cmd/bundle/bundle_tool.py"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions o;
  o.input = input;
  o.timeout_seconds = kUntilItEnds;
  return run_process(argv, o);
}

}  // namespace bramblekey::test
