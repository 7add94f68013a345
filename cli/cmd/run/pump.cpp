#include "pump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/registry.hpp"
#include "core/secret.hpp"

namespace bramblekey::cli::cmd::run {
namespace {

// How much one read asks for, once the buffer has grown to its full size;
// and the room it starts with.
constexpr size_t kRead = size_t{1} << 20;
constexpr size_t kFirstRoom = size_t{64} << 10;
// How much a pipe from the program holds: a chatty program then waits for us
// less often, and each read brings more lines.
constexpr int kPipeBytes = 1 << 20;

bool upper_or_digit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A failed write is let go: the echo is a courtesy, and the program must
// keep being read.
void echo(int fd, std::string_view bytes) {
  (void)fsutil::try_write_all(fd, bytes);
}

class Copier {
 public:
  Copier(int to, const redact::Redactor& r) : to_(to), r_(r) {}

  // Complete lines, each ended by "\n".
  void lines(std::string_view region) {
    if (!r_.holds_any(region) && !std::memchr(region.data(), '\r', region.size())) {
      // Nothing to hide and nothing to rewrite: the lines go out as they came.
      flush();
      echo(to_, region);
      names_in(region);
      return;
    }
    while (!region.empty()) {
      size_t nl = region.find('\n');
      std::string_view line = region.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      line_out(line);
      out_ += '\n';
      region.remove_prefix(nl + 1);
    }
  }

  // A piece of a line, or a last line without its "\n".
  void line_out(std::string_view line) {
    if (!r_.holds_any(line)) {
      out_.append(line);
      names_.scan(line);
      return;
    }
    std::string shown = r_.redact(line);
    out_.append(shown);
    names_.scan(shown);
    wipe(shown);
  }

  void end_line() { out_ += '\n'; }

  void flush() {
    echo(to_, out_);
    wipe(out_);
  }

  Names take() { return names_.take(); }

 private:
  // Only lines with an underscore between capitals or digits can name a
  // variable; the expression runs on those alone.
  void names_in(std::string_view region) {
    size_t at = 0;
    while ((at = region.find('_', at)) != std::string_view::npos) {
      if (at == 0 || at + 1 >= region.size() || !upper_or_digit(region[at - 1]) ||
          !upper_or_digit(region[at + 1])) {
        ++at;
        continue;
      }
      size_t begin = region.rfind('\n', at);
      begin = begin == std::string_view::npos ? 0 : begin + 1;
      size_t end = region.find('\n', at);
      if (end == std::string_view::npos) end = region.size();
      names_.scan(region.substr(begin, end - begin));
      at = end;
    }
  }

  int to_;
  const redact::Redactor& r_;
  std::string out_;
  NameFinder names_;
};

}  // namespace

struct NameFinder::Re {
  re2::RE2 re;
  static re2::RE2::Options options() {
    // Bytes, not UTF-8: the program's output need not be valid text, and the
    // expression is ASCII.
    re2::RE2::Options o;
    o.set_encoding(re2::RE2::Options::EncodingLatin1);
    return o;
  }
  Re() : re("\\b([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+)\\b", options()) {}
};

// The expression is compiled for the first line that may hold a name: a
// program that prints none never pays for it.
NameFinder::NameFinder() = default;
NameFinder::~NameFinder() = default;

void NameFinder::scan(std::string_view line) {
  if (line.find('_') == std::string_view::npos) return;
  if (!re_) re_ = std::make_unique<Re>();
  re2::StringPiece text(line.data(), line.size());
  re2::StringPiece m[2];
  size_t at = 0;
  while (at <= line.size() && re_->re.Match(text, at, line.size(), re2::RE2::UNANCHORED, m, 2)) {
    std::string_view name(m[1].data(), m[1].size());
    if (std::find(names_.begin(), names_.end(), name) == names_.end() && registry::lookup(name))
      names_.emplace_back(name);
    at = static_cast<size_t>(m[0].data() - line.data()) + std::max<size_t>(m[0].size(), 1);
  }
}

EndSignal::EndSignal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw sys_error(errno, "creating a pipe");
  read_ = fds[0];
  write_ = fds[1];
}

EndSignal::~EndSignal() {
  raise();
  ::close(read_);
}

void EndSignal::raise() {
  if (write_ >= 0) ::close(write_);
  write_ = -1;
}

namespace {

// How many bytes `fd` holds unread; a pipe that cannot tell gives nothing
// more, since a read past what it holds could wait forever.
size_t unread(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<size_t>(n);
}

// Moves the first `have` bytes of `buf` into a buffer of `size` bytes and
// wipes the old one, so that growing leaves no copy behind.
void grow(std::string& buf, size_t have, size_t size) {
  std::string bigger(size, '\0');
  std::memcpy(bigger.data(), buf.data(), have);
  wipe(buf);
  buf.swap(bigger);
}

}  // namespace

Names copy(int from, int to, const redact::Redactor& r, int ended) {
  Copier c(to, r);
  // Grown as output fills it: a program that prints little touches (and the
  // guard wipes) a few pages, not the whole buffer.
  const size_t full = kMaxLine + kRead;
  std::string buf;
  WipeOnExit wiped(buf);
  size_t have = 0;
  const size_t overlap = r.longest_bytes() > 0 ? r.longest_bytes() - 1 : 0;
  // Once the program has ended: the bytes still to take. What descendants
  // write after that is never read, so it cannot reach our output at all.
  std::optional<size_t> left;
  for (;;) {
    if (ended >= 0 && !left) {
      pollfd p[2] = {{from, POLLIN, 0}, {ended, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (p[1].revents != 0) left = unread(from);
    }
    if (left && *left == 0) break;
    if (buf.size() < full && buf.size() - have < std::max(kFirstRoom, buf.size()) / 2)
      grow(buf, have, std::min(full, std::max(kFirstRoom, 2 * buf.size())));
    size_t room = buf.size() - have;
    ssize_t n = ::read(from, buf.data() + have, left ? std::min(room, *left) : room);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (left) *left -= static_cast<size_t>(n);
    have += static_cast<size_t>(n);
    std::string_view got(buf.data(), have);
    size_t last = got.rfind('\n');
    size_t done = 0;
    if (last != std::string_view::npos) {
      c.lines(got.substr(0, last + 1));
      done = last + 1;
    }
    // A line too long to hold: its head goes out now, cut where no value
    // straddles, and the tail stays to overlap the next piece.
    while (have - done >= kMaxLine) {
      std::string_view piece(buf.data() + done, kMaxLine);
      size_t cut = std::max(kMaxLine - std::min(overlap, kMaxLine), kMaxLine / 2);
      cut = r.cut_before(piece, cut);
      if (cut == 0) cut = kMaxLine / 2;
      c.line_out(piece.substr(0, cut));
      done += cut;
    }
    if (done > 0) {
      std::memmove(buf.data(), buf.data() + done, have - done);
      have -= done;
    }
    c.flush();
  }
  if (have > 0) {
    c.line_out(std::string_view(buf.data(), have));
    c.end_line();
    c.flush();
  }
  return c.take();
}

Names tee(int from, bool to_stderr, std::shared_ptr<const redact::Redactor> r, int ended) {
  // A reader of ours that has gone away must not end us: the write fails
  // with EPIPE instead and copying goes on. A signal still pending on this
  // thread is dropped when it ends.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  try {
    return copy(from, to_stderr ? STDERR_FILENO : STDOUT_FILENO, *r, ended);
  } catch (const std::exception&) {
    // Only memory can run out in the copy: no names then, and the program's ending stands.
    return {};
  }
}

void spawn(Spawned& s, bramblekey::platform::process::Command c,
           std::shared_ptr<const redact::Redactor> r) {
  c.out = bramblekey::platform::process::Io::Pipe;
  c.err = bramblekey::platform::process::Io::Pipe;
  s.child.emplace(bramblekey::platform::process::Child::spawn(c));
  int out = s.child->out_fd(), err = s.child->err_fd();
  // Best effort: the system may cap a pipe's size lower.
  ::fcntl(out, F_SETPIPE_SZ, kPipeBytes);
  ::fcntl(err, F_SETPIPE_SZ, kPipeBytes);
  int ended = s.ended.fd();
  s.out = std::thread([&s, out, r, ended] { s.out_names = tee(out, false, r, ended); });
  s.err = std::thread([&s, err, r, ended] { s.err_names = tee(err, true, r, ended); });
}

}  // namespace bramblekey::cli::cmd::run
