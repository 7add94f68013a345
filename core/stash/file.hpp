// The plaintext stash: one JSON object in the home directory mapping stash
// keys to values, written compact with its keys in byte order, mode 0600,
// through a temporary file and a rename; for CI and tests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/stash/stash.hpp"

namespace bramblekey::stash {

// What the plaintext stash has to tell the person, handed over as facts. The
// words, and making a path safe to show at a terminal, belong to the program
// that prints them: core knows neither who reads nor where. An empty member
// tells nobody, so a test or a tool that does not care passes nothing.
struct Notices {
  // The plaintext stash was chosen; told on every open, before anything is
  // read or created, so that the person hears it even when the open fails.
  std::function<void()> plaintext_in_use = {};
  // A read found `file` with mode `found` and set it back to `wanted` before
  // going on: told for each read that mended it, since someone or something
  // changed the mode of a file that holds every value in the clear.
  std::function<void(const fs::path& file, unsigned found, unsigned wanted)> mode_set_back = {};
};

class FileStash final : public Stash {
 public:
  // One member of the file. A bad entry keeps the bytes between its quotes
  // as they were written, so that writing the file again changes nothing of
  // it.
  struct Member {
    Secret value;  // decoded; a bad entry's as written
    std::optional<value::Fault> fault;
  };
  // Stash key to member, in ascending byte order of the keys.
  using Map = std::map<std::string, Member>;

  // A file whose mode had to be put right is told to `notices`; without
  // them, to nobody.
  explicit FileStash(fs::path path, Notices notices = {});
  // The same file, without what `other` has read.
  FileStash(const FileStash& other);
  FileStash& operator=(const FileStash& other);
  FileStash(FileStash&&) noexcept;
  FileStash& operator=(FileStash&&) noexcept;
  ~FileStash() override;
  // The stash file "insecure-stash.json" in the home directory, whose
  // directory (and any missing ancestor) is created.
  static FileStash create(Notices notices = {});

  const fs::path& path() const { return path_; }
  // The whole file, read and checked now; empty when there is no file. A
  // file that holds different values under one key is refused: a map of it
  // would keep only one of them.
  Map read() const;
  // Replaces the file (compact, keys in byte order, mode 0600).
  void write(const Map& map) const;

  std::string backend() const override { return "insecure-file"; }
  // A file needs no unlocking, and its calls wait only on one another.
  using Stash::ready;
  void ready(Bound) override {}
  using Stash::get;
  // Reads the file on every call; the whole of it is checked only when its
  // bytes differ from the last look-up's.
  std::optional<Secret> get(std::string_view key, Bound) override;
  std::optional<std::vector<std::optional<Secret>>> get_together(
      const std::vector<std::string>& keys) override;
  void set(const Write&, std::string_view key, const Secret& value, Bound bound) override {
    set(key, value, bound);
  }
  bool remove(const Write&, std::string_view key, Bound bound) override {
    return remove(key, bound);
  }
  // The backend's own writes, for its probe and its tests: the program
  // holds its stash as a Stash, which is written only with a Write.
  void set(std::string_view key, const Secret& value, Bound bound = kCallBound);
  bool remove(std::string_view key, Bound bound = kCallBound);
  std::vector<BadEntry> bad_entries() override;
  using Stash::keys;
  std::vector<std::string> keys(Bound) override;
  std::string removal_by_hand(std::string_view key) const override;

 private:
  struct Seen;
  struct Contents;
  std::optional<Secret> read_bytes() const;
  Contents contents() const;
  const Seen* look();
  std::optional<Secret> value_of(const Seen& seen, std::string_view key) const;

  fs::path path_;
  Notices notices_;
  std::unique_ptr<Seen> seen_;
};

}  // namespace bramblekey::stash
