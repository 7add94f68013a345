// Starting the program under `run` and copying its two output streams to
// ours through the redactor, line by line, while noting the variable names
// its lines mention.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/platform/process.hpp"
#include "core/redact.hpp"

namespace bramblekey::cli::cmd::run {

// The longest line handled whole; a longer one is redacted and echoed in
// pieces that overlap by the longest value's length less one byte.
inline constexpr size_t kMaxLine = size_t{1} << 20;

// The registry variables a stream's lines named, in first-seen order, each
// once. The only thing kept of the output, so memory stays bounded however
// much the program prints.
using Names = std::vector<std::string>;

// Collects, from redacted lines, the names the registry knows.
class NameFinder {
 public:
  NameFinder();
  ~NameFinder();
  NameFinder(const NameFinder&) = delete;
  NameFinder& operator=(const NameFinder&) = delete;
  void scan(std::string_view line);
  Names take() { return std::move(names_); }

 private:
  struct Re;
  std::unique_ptr<Re> re_;
  Names names_;
};

// Raised once the program has ended. A background process it started may
// hold its output open for hours; the pumps then copy what the pipes already
// hold and stop, rather than wait for an end of file that may never come.
class EndSignal {
 public:
  EndSignal();
  EndSignal(const EndSignal&) = delete;
  EndSignal& operator=(const EndSignal&) = delete;
  ~EndSignal();
  // Readable (at its end) once raised.
  int fd() const { return read_; }
  void raise();

 private:
  int read_ = -1, write_ = -1;
};

// Copies `from` to `to` until the end of `from` (or a read error), or, once
// `ended` (an EndSignal's fd; -1: never) is readable, until what `from` held
// at that moment is copied: each line (ended by "\n", a "\r" before it
// dropped, a last line without one included) is written redacted and ended
// by a single "\n". Write failures are ignored, so the program is never left
// writing to a pipe nobody reads. Returns the registry names the redacted
// lines mentioned.
Names copy(int from, int to, const redact::Redactor& r, int ended = -1);

// The pump of one output stream: copy() to our standard error (`to_stderr`)
// or output. Never throws: a pump that fails reports no names.
Names tee(int from, bool to_stderr, std::shared_ptr<const redact::Redactor> r, int ended);

// A started program with its two pumps running.
struct Spawned {
  std::optional<bramblekey::platform::process::Child> child;
  EndSignal ended;
  std::thread out;
  std::thread err;
  Names out_names, err_names;
};

// Starts `c` with its output and error piped (its input as given), then the
// standard-output pump, then the standard-error pump. The pumps write their
// names into the result, which must not move until both are joined; raise
// `s.ended` once the program has ended, or they may never finish.
void spawn(Spawned& s, bramblekey::platform::process::Command c,
           std::shared_ptr<const redact::Redactor> r);

}  // namespace bramblekey::cli::cmd::run
