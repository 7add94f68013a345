#include "core/stash/file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <vector>

#include "core/config.hpp"
#include "core/fsutil.hpp"
#include "core/json_text.hpp"
#include "core/reader.hpp"
#include "core/text.hpp"

namespace bramblekey::stash {
namespace {

constexpr const char* kFileName = "insecure-stash.json";
constexpr mode_t kMode = 0600;

using json_text::Reader;

// One member as the document holds it: the key decoded (a key is a name and
// an identity, never a secret), the value only checked and left in place.
struct Place {
  std::string key;
  Reader::Literal value;
};

// A document that is JSON, but not the one object of strings a stash is:
// told as that, not as broken text, so the person looks for the right fault.
class NotAStash : public Error {
 public:
  using Error::Error;
};

// Walks the whole document once, checking all of it: one JSON object whose
// values are strings. A value's bytes need not be UTF-8 here (an earlier
// build wrote whatever bytes it was given); its key's must.
std::vector<Place> members(std::string_view doc) {
  std::vector<Place> out;
  Reader r(doc);
  if (r.peek() != '{') {
    std::string what = r.located("the document is not a JSON object");
    r.skip();
    r.end("the document");
    throw NotAStash(what);
  }
  r.object([&](std::string_view key) {
    if (r.peek() != '"') {
      // Named by its key: the value may be the secret itself.
      std::string what =
          r.located(fmt::format("the value of {} is not a string", text::quoted(key)));
      r.skip();
      throw NotAStash(what);
    }
    out.push_back({std::string(key), r.literal()});
  });
  r.end("the object");
  return out;
}

// The member's value decoded, or what makes it a bad entry.
FileStash::Member member_of(std::string_view doc, const Reader::Literal& lit) {
  FileStash::Member m;
  m.value.reserve(lit.end - lit.at);
  if (lit.utf8) {
    Reader::decode(doc, lit, m.value);
    m.fault = value::fault(m.value.view());
  } else {
    m.fault = value::Fault::NotUtf8;
  }
  if (m.fault) {
    m.value.clear();
    m.value.append(lit.raw(doc));
  }
  return m;
}

// The document's members, or what is wrong with it, told about the file.
std::vector<Place> checked(const fs::path& file, std::string_view doc) {
  const std::string path = text::lossy_utf8(file);
  try {
    return members(doc);
  } catch (const NotAStash& e) {
    throw Error(fmt::format("{} is not a stash file (one JSON object of strings); refusing to "
                            "overwrite it",
                            path),
                e.full());
  } catch (const Error& e) {
    throw Error(fmt::format("{} is not valid JSON; refusing to overwrite it", path), e.full());
  }
}

bool same(const FileStash::Member& a, const FileStash::Member& b) {
  return a.fault == b.fault && a.value.view() == b.value.view();
}

// The keys the document holds more than once with values that differ, with
// how many different values each: which one is meant only the person can
// say. A key repeated with one value is no fault.
using Doubles = std::map<std::string, size_t, std::less<>>;
Doubles doubled(std::string_view doc, const std::vector<Place>& places) {
  std::map<std::string_view, std::vector<size_t>> at;
  for (size_t i = 0; i < places.size(); ++i)
    at[places[i].key].push_back(i);
  Doubles out;
  for (const auto& [key, where] : at) {
    if (where.size() < 2) continue;
    std::vector<FileStash::Member> values;
    for (size_t i : where) {
      FileStash::Member m = member_of(doc, places[i].value);
      if (std::none_of(values.begin(), values.end(),
                       [&](const FileStash::Member& v) { return same(v, m); }))
        values.push_back(std::move(m));
    }
    if (values.size() > 1) out.emplace(key, values.size());
  }
  return out;
}

}  // namespace

// The file as read and checked: every key, the last of a repeated one with
// its value, and the keys held with different values.
struct FileStash::Contents {
  Map map;
  Doubles doubled;
};

FileStash FileStash::create(Notices notices) {
  fs::path path = config::config_dir() / kFileName;
  fs::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw sys_error(ec.value(), fmt::format("creating {}", text::lossy_utf8(dir)));
  }
  return FileStash(std::move(path), std::move(notices));
}

// What a look-up last read and checked: the file's bytes and its members. A
// look-up that reads the same bytes again (compared whole, so no change can
// hide behind an unchanged size or time stamp) finds its value without
// checking the document a second time.
struct FileStash::Seen {
  Secret bytes;
  std::vector<Place> members;
  Doubles doubled;
};

FileStash::FileStash(fs::path path, Notices notices)
    : path_(std::move(path)), notices_(std::move(notices)) {}
FileStash::FileStash(const FileStash& other) : path_(other.path_), notices_(other.notices_) {}
FileStash& FileStash::operator=(const FileStash& other) {
  if (this != &other) {
    path_ = other.path_;
    notices_ = other.notices_;
    seen_.reset();
  }
  return *this;
}
FileStash::FileStash(FileStash&&) noexcept = default;
FileStash& FileStash::operator=(FileStash&&) noexcept = default;
FileStash::~FileStash() = default;

std::optional<Secret> FileStash::read_bytes() const {
  struct stat st {};
  // The writer refuses a link in the stash's place, and so does the reader.
  // No bound: every value the rule allows must read back, however many.
  std::optional<Secret> bytes =
      with_context(fmt::format("reading {}", text::lossy_utf8(path_)), [&] {
        return reader::read_own_file(
            path_, {.ours = true, .max_bytes = std::nullopt, .text = false, .set_mode = kMode},
            &st);
      });
  if (bytes && (st.st_mode & 07777) != kMode && notices_.mode_set_back)
    notices_.mode_set_back(path_, st.st_mode & 07777, kMode);
  return bytes;
}

FileStash::Contents FileStash::contents() const {
  std::optional<Secret> bytes = read_bytes();
  if (!bytes) return {};
  std::string_view doc = bytes->view();
  std::vector<Place> places = checked(path_, doc);
  Contents out;
  for (const Place& p : places)
    out.map.insert_or_assign(p.key, member_of(doc, p.value));
  out.doubled = doubled(doc, places);
  return out;
}

FileStash::Map FileStash::read() const {
  Contents c = contents();
  // Written back, the map would keep one of a key's values and drop the
  // others for good.
  if (!c.doubled.empty()) {
    const auto& [key, values] = *c.doubled.begin();
    throw Error(fmt::format("refusing to overwrite {}", text::lossy_utf8(path_)),
                doubled_text(key, values, removal_by_hand(key)));
  }
  return std::move(c.map);
}

void FileStash::write(const Map& map) const {
  size_t size = 2;
  for (const auto& [key, m] : map)
    size += key.size() + m.value.size() * 2 + 8;
  Secret out;
  // Reserved up front, so that growing never leaves copies of the values.
  out.reserve(size);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, m] : map) {
    if (!first) out.push_back(',');
    first = false;
    json_text::append_string(out, key);
    out.push_back(':');
    if (m.fault) {
      out.push_back('"');
      out.append(m.value.view());
      out.push_back('"');
    } else {
      json_text::append_string(out, m.value.view());
    }
  }
  out.push_back('}');
  fsutil::write_atomic(path_, out.view(), fsutil::kPrivateFile);
}

const FileStash::Seen* FileStash::look() {
  std::optional<Secret> bytes = read_bytes();
  if (!bytes) {
    seen_.reset();
    return nullptr;
  }
  // A plain comparison: whoever could time it could read the file itself.
  if (!seen_ || seen_->bytes.view() != bytes->view()) {
    seen_.reset();
    auto fresh = std::make_unique<Seen>();
    fresh->bytes = std::move(*bytes);
    fresh->members = checked(path_, fresh->bytes.view());
    fresh->doubled = doubled(fresh->bytes.view(), fresh->members);
    seen_ = std::move(fresh);
  }
  return seen_.get();
}

std::optional<Secret> FileStash::value_of(const Seen& seen, std::string_view key) const {
  if (auto d = seen.doubled.find(key); d != seen.doubled.end())
    throw Doubled(key, d->second, removal_by_hand(key));
  // A key repeated with one value: any of its members will do.
  for (auto p = seen.members.rbegin(); p != seen.members.rend(); ++p) {
    if (p->key != key) continue;
    Member m = member_of(seen.bytes.view(), p->value);
    if (m.fault) throw Unusable({std::string(key), *m.fault});
    return std::move(m.value);
  }
  return std::nullopt;
}

std::optional<Secret> FileStash::get(std::string_view key, Bound) {
  const Seen* seen = look();
  if (!seen) return std::nullopt;
  return value_of(*seen, key);
}

std::optional<std::vector<std::optional<Secret>>> FileStash::get_together(
    const std::vector<std::string>& keys) {
  const Seen* seen = look();
  std::vector<std::optional<Secret>> out(keys.size());
  if (!seen) return out;
  try {
    for (size_t i = 0; i < keys.size(); ++i)
      out[i] = value_of(*seen, keys[i]);
  } catch (const Withheld&) {
    return std::nullopt;
  }
  return out;
}

void FileStash::set(std::string_view key, const Secret& value, Bound) {
  refuse_bad(value);
  seen_.reset();
  fsutil::with_lock(path_, [&] {
    Map map = read();
    map.insert_or_assign(std::string(key), Member{value.clone(), std::nullopt});
    write(map);
  });
}

bool FileStash::remove(std::string_view key, Bound) {
  seen_.reset();
  return fsutil::with_lock(path_, [&] {
    Map map = read();
    bool was = map.erase(std::string(key)) > 0;
    // Written also when nothing changed, so a first delete leaves a valid
    // (empty) stash file behind.
    write(map);
    return was;
  });
}

std::vector<std::string> FileStash::keys(Bound) {
  Contents c = contents();
  std::vector<std::string> out;
  for (const auto& [key, m] : c.map) {
    auto d = c.doubled.find(key);
    out.insert(out.end(), d == c.doubled.end() ? 1 : d->second, key);
  }
  return out;
}

std::string FileStash::removal_by_hand(std::string_view) const {
  return fmt::format("remove its entry from {} by hand", text::lossy_utf8(path_));
}

std::vector<BadEntry> FileStash::bad_entries() {
  Contents c = contents();
  std::vector<BadEntry> out;
  // A key held with different values is named as that: which of them is
  // bad matters only once the person has kept one.
  for (const auto& [key, m] : c.map)
    if (m.fault && !c.doubled.count(key)) out.push_back({key, *m.fault});
  return out;
}

}  // namespace bramblekey::stash
