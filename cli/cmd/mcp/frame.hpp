// The wire of the tool server: lines in from standard input, one compact
// JSON message per line out, and the two envelopes every answer uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bramblekey::cli::cmd::mcp {

using json = nlohmann::json;

// The longest line taken, its line end not counted.
inline constexpr std::size_t kMaxLine = 4 * 1024 * 1024;
// Deeper input is refused as unparsable: copying or writing such a value
// recurses once per level.
inline constexpr std::size_t kMaxDepth = 1000;

// What the reader hands to the loop.
struct Incoming {
  enum class Kind { Line, TooLarge, End };
  Kind kind = Kind::End;
  // Line: the line with its line end, invalid UTF-8 replaced by U+FFFD.
  std::string text;
};

// How much input may wait between the reader and the loop. Once the loop
// stops taking lines (its answers cannot be written, or a tool call blocks),
// the reader stops reading, and a client that writes without reading finds
// its own writes blocked instead of our memory growing.
inline constexpr std::size_t kQueuedLines = 256;
inline constexpr std::size_t kQueuedBytes = 8 * 1024 * 1024;

// The reader-to-loop queue: first in first out, one sender and one receiver.
class Channel {
 public:
  // Unbounded: for a sender that fills it before anyone receives.
  Channel() = default;
  // At most `max_items` items, of at most `max_bytes` of text together,
  // wait in it; a send past either waits for the receiver. An item is always
  // let into an empty channel, so a line of any size gets through.
  Channel(std::size_t max_items, std::size_t max_bytes)
      : max_items_(max_items), max_bytes_(max_bytes) {}

  // Waits for room; false once the receiver has closed the channel.
  bool send(Incoming item);
  // The next item; blocks.
  Incoming recv();
  // The next item, or none when `deadline` passes first.
  std::optional<Incoming> recv_until(std::chrono::steady_clock::time_point deadline);
  // The receiver is gone: later sends fail.
  void close();

 private:
  // Takes the first item and lets a waiting sender in; unlocks.
  Incoming pop(std::unique_lock<std::mutex>& lock);
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Incoming> items_;
  std::size_t bytes_ = 0;
  std::size_t max_items_ = SIZE_MAX;
  std::size_t max_bytes_ = SIZE_MAX;
  bool closed_ = false;
};

// Reads `fd` until its end or a read failure, sending each line, a
// TooLarge for each line over kMaxLine, and finally End. Stops early when a
// send fails.
void read_lines(int fd, Channel& channel);
// Starts read_lines on standard input in a thread of its own, never joined.
// The channel is shared so that the thread never outlives it.
void start_reader(const std::shared_ptr<Channel>& channel);

// The compact form every message is written in: keys sorted, UTF-8 kept,
// invalid UTF-8 replaced.
std::string compact(const json& message);
// The same, with its top-level id written as `id_text`, the number as the
// client wrote it.
std::string compact_with_id(const json& message, std::string_view id_text);
// Writes the message, "\n", in one piece to `fd`, its id as `id_text` when
// given; throws on failure.
void write_msg(int fd, const json& message,
               std::optional<std::string_view> id_text = std::nullopt);

// {"id", "jsonrpc": "2.0", "result"}
json result(const json& id, json value);
// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}
json error(const json& id, long code, std::string_view message);

// Empty, or only Unicode white space.
bool blank(std::string_view line);
// The line as one JSON value, or the reason it is not one.
struct Parsed {
  std::optional<json> value;
  std::string fault;
};
Parsed parse(std::string_view line);

// The number text of `message`'s id, as `line` (the text it was parsed
// from) holds it, when the parsed number may not be what was written: a
// fraction, an exponent, or a whole number past 64 bits
// (123456789012345678901234567890 parses as 1.2345678901234568e+29). An id
// must come back exactly as sent for the client to match the answer.
std::optional<std::string> id_number_text(const json& message, std::string_view line);

// The value at a path of object members, none at any other type on the way.
const json* member_at(const json& root, std::initializer_list<std::string_view> path);

}  // namespace bramblekey::cli::cmd::mcp
