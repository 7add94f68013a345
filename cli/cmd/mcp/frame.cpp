/*
 * Carries JSON messages, one to a line, between file descriptors and the server. A detached thread
 * runs read_lines(), which cuts input into lines and hands them to a Channel, and the receiver
 * takes them with recv() or recv_until(). The Channel's mutex guards its queue, byte count and
 * closed flag, while its two condition variables signal items and room. parse() turns a line into
 * a value or an error text, and write_msg() sends a reply. The id helpers keep a fractional id as
 * the client wrote it.
 */
#include "frame.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/reader_fault.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::mcp {

// Blocks the reader while there is no room, and returns false once the channel is closed, which
// tells read_lines to stop.
bool Channel::send(Incoming item) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    room_.wait(lock, [&] {
      return closed_ || items_.empty() ||
             (items_.size() < max_items_ && item.text.size() <= max_bytes_ - bytes_);
    });
    if (closed_) return false;
    bytes_ += item.text.size();
    items_.push_back(std::move(item));
  }
  // Notified after the lock is released, so the woken receiver need not wait for the mutex.
  ready_.notify_one();
  return true;
}

// The caller must hold the lock and know that the queue has an item. The lock is released here,
// before the sender is woken.
Incoming Channel::pop(std::unique_lock<std::mutex>& lock) {
  Incoming item = std::move(items_.front());
  items_.pop_front();
  // Counted from the moved-out item, which now holds the text; the queue's entry is gone.
  bytes_ -= item.text.size();
  lock.unlock();
  room_.notify_one();
  return item;
}

Incoming Channel::recv() {
  std::unique_lock<std::mutex> lock(mu_);
  ready_.wait(lock, [this] { return !items_.empty(); });
  return pop(lock);
}

std::optional<Incoming> Channel::recv_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // The condition is tested before the time, so an item already queued is returned even when the
  // deadline has passed.
  if (!ready_.wait_until(lock, deadline, [this] { return !items_.empty(); })) return std::nullopt;
  return pop(lock);
}

// Drops what is queued and wakes each blocked sender, which then sees closed_ and returns false.
void Channel::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    items_.clear();
    bytes_ = 0;
  }
  room_.notify_all();
}

namespace {

// Standard input through one 8192-byte buffer.
class Input {
 public:
  explicit Input(int fd) : fd_(fd) {}

  // Replaces `out` with the bytes up to and including the next "\n", at most
  // `limit` of them; empty once input has ended or failed.
  void piece(std::string& out, std::size_t limit) {
    out.clear();
    while (out.size() < limit) {
      // The buffer is refilled only when used up, so bytes after a newline stay for the next call.
      // A line may be gathered over several refills.
      if (pos_ == len_ && !refill()) break;
      std::size_t room = std::min(limit - out.size(), len_ - pos_);
      const char* start = buf_ + pos_;
      const void* nl = std::memchr(start, '\n', room);
      std::size_t take =
          nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - start) + 1 : room;
      out.append(start, take);
      pos_ += take;
      if (nl) break;
    }
  }

 private:
  bool refill() {
    // Once input has ended, it is not read again.
    if (ended_) return false;
    for (;;) {
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n > 0) {
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
        return true;
      }
      // A signal that interrupts the read is no end of input, so it is tried again.
      if (n < 0 && errno == EINTR) continue;
      // A read failure counts as the end of input.
      ended_ = true;
      return false;
    }
  }

  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
  bool ended_ = false;
};

}  // namespace

void read_lines(int fd, Channel& channel) {
  Input in(fd);
  std::string line;
  for (;;) {
    // The extra byte leaves room for the newline. If kMaxLine were 4, "abcd\n" would fill all 5
    // bytes and pass, while "abcde" would fill them without a newline and be too large.
    in.piece(line, kMaxLine + 1);
    if (line.empty()) break;
    // The second test admits a last line that ends with the input instead of a newline.
    if (line.back() == '\n' || line.size() <= kMaxLine) {
      if (!channel.send({Incoming::Kind::Line, text::lossy_utf8(line)})) return;
      continue;
    }
    // Thrown away piece by piece, never held whole.
    do {
      in.piece(line, kMaxLine);
    } while (!line.empty() && line.back() != '\n');
    // Sent once for the whole line, after its rest is gone, so the next read starts at a new line.
    if (!channel.send({Incoming::Kind::TooLarge, {}})) return;
  }
  channel.send({Incoming::Kind::End, {}});
}

void start_reader(const std::shared_ptr<Channel>& channel) {
  try {
    // The thread holds its own shared_ptr, so the channel lives as long as the reader does. It is
    // detached because it may sit in a read with no end in sight.
    std::thread([channel] { read_lines(STDIN_FILENO, *channel); }).detach();
  } catch (const std::system_error& e) {
    throw Error("starting the standard-input reader", e.what());
  }
}

// An indent of -1 keeps the message on one line, as the framing needs. Invalid UTF-8 is replaced,
// where the default handler would throw.
std::string compact(const json& message) {
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string compact_with_id(const json& message, std::string_view id_text) {
  // The members in the order compact writes them, the id among them as text.
  std::string out = "{";
  bool placed = false;
  auto add = [&](std::string_view key, std::string_view value) {
    if (out.size() > 1) out += ',';
    out += compact(json(key));
    out += ':';
    out += value;
  };
  for (const auto& [key, value] : message.items()) {
    if (key == "id") continue;
    // The id goes before the first key that sorts after it: behind "error" in an error reply,
    // ahead of "jsonrpc" in a result.
    if (!placed && key > "id") {
      add("id", id_text);
      placed = true;
    }
    add(key, compact(value));
  }
  // Reached when no key sorts after "id", as in an empty object.
  if (!placed) add("id", id_text);
  return out + "}";
}

void write_msg(int fd, const json& message, std::optional<std::string_view> id_text) {
  std::string bytes = id_text ? compact_with_id(message, *id_text) : compact(message);
  bytes += '\n';
  if (!fsutil::try_write_all(fd, bytes)) throw sys_error(errno, "writing standard output");
}

json result(const json& id, json value) {
  return json{{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(value)}};
}

json error(const json& id, long code, std::string_view message) {
  return json{{"error", {{"code", code}, {"message", message}}}, {"id", id}, {"jsonrpc", "2.0"}};
}

bool blank(std::string_view line) {
  return text::trim(line).empty();
}

namespace {

// How deep arrays and objects nest, strings skipped.
std::size_t depth_of(std::string_view s) {
  // Counts on the raw text, so that deep nesting is refused before any value is built.
  // {"a":[1,"[["]} gives 2, because the brackets in the string are skipped.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // A surplus closing bracket is ignored below, so the count cannot wrap under zero; the
      // parser reports it as a syntax fault.
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

Parsed parse(std::string_view line) {
  if (depth_of(line) > kMaxDepth)
    return {std::nullopt, fmt::format("values nest deeper than {} levels", kMaxDepth)};
  try {
    return {json::parse(line), {}};
  } catch (const json::exception& e) {
    // Syntax faults, and numbers past what a double holds (1e400), alike.
    return {std::nullopt, reader_fault::json(e, line)};
  }
}

namespace {

// Follows the reader through a message to the number text of its top-level
// `id`: the last one, as the parsed value keeps the last of repeated members.
class IdText : public json::json_sax_t {
 public:
  std::optional<std::string> text;

  bool null() override { return value(nullptr); }
  bool boolean(bool) override { return value(nullptr); }
  bool number_integer(number_integer_t) override { return value(nullptr); }
  bool number_unsigned(number_unsigned_t) override { return value(nullptr); }
  // The only number callback that is given the source text, which is why just this one passes it
  // on.
  bool number_float(number_float_t, const string_t& s) override { return value(&s); }
  bool string(string_t&) override { return value(nullptr); }
  bool binary(binary_t&) override { return value(nullptr); }
  bool start_object(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Keys at depth 1 belong to the outermost object; an "id" inside params is deeper and changes
    // nothing.
    if (depth_ == 1) at_id_ = k == "id";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value(const string_t* number) {
    if (depth_ == 1 && at_id_) {
      // A later id that is no float clears the text of an earlier one.
      text = number ? std::optional<std::string>(*number) : std::nullopt;
      at_id_ = false;
    }
    return true;
  }
  bool open() {
    // Runs before the depth grows, so an id that is itself an object or array counts as a value of
    // the outer object.
    value(nullptr);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool at_id_ = false;
};

}  // namespace

// `line` must be the text `message` was parsed from. An id of 1e2 would be written back as 100.0,
// so its own spelling is read from the line again.
std::optional<std::string> id_number_text(const json& message, std::string_view line) {
  const json* id = member_at(message, {"id"});
  // Whole numbers within 64 bits are read exactly and written back the same.
  if (!id || !id->is_number_float()) return std::nullopt;
  IdText found;
  json::sax_parse(line, &found);
  return found.text;
}

// Returns a pointer into `root`, valid only while that value lives unchanged. A step through
// something other than an object gives null, so callers need not check the levels between.
const json* member_at(const json& root, std::initializer_list<std::string_view> path) {
  const json* at = &root;
  for (std::string_view key : path) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(std::string(key));
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

}  // namespace bramblekey::cli::cmd::mcp
