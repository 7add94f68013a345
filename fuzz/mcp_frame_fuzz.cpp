// The tool server's input side: whatever bytes arrive on standard input,
// the reader hands over whole valid-UTF-8 lines in order, and the loop
// answers each message with at most one compact JSON-RPC message per line.
// Every line goes through the parser the server uses, so whatever makes it
// throw (a number past what a double holds, say) ends the run here too.
// Tool calls are left out: they open the program's home.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cmd/mcp/frame.hpp"
#include "cli/cmd/mcp/serve.hpp"
#include "core/text.hpp"

namespace mcp = bramblekey::cli::cmd::mcp;
namespace text = bramblekey::text;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

int memory_file(std::string_view bytes) {
  int fd = ::memfd_create("mcp-fuzz", MFD_CLOEXEC);
  check(fd >= 0);
  for (size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    check(n > 0);
    done += static_cast<size_t>(n);
  }
  check(::lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int in = memory_file(input);
  // Unbounded: the lines are all read before the loop takes any.
  mcp::Channel framed;
  mcp::read_lines(in, framed);
  ::close(in);

  mcp::Channel loop;
  size_t lines = 0;
  bool ended_without_newline = false;
  for (;;) {
    mcp::Incoming item = framed.recv();
    if (item.kind == mcp::Incoming::Kind::Line) {
      check(!item.text.empty() && !ended_without_newline);
      check(text::valid_utf8(item.text));
      ended_without_newline = item.text.back() != '\n';
      ++lines;
      mcp::Parsed p = mcp::parse(item.text);
      const mcp::json* method = p.value ? mcp::member_at(*p.value, {"method"}) : nullptr;
      if (method && method->is_string() && method->get<std::string>() == "tools/call") continue;
    }
    bool end = item.kind == mcp::Incoming::Kind::End;
    loop.send(std::move(item));
    if (end) break;
  }

  int out = ::memfd_create("mcp-fuzz-out", MFD_CLOEXEC);
  check(out >= 0);
  check(mcp::serve_on(loop, out) == 0);
  off_t len = ::lseek(out, 0, SEEK_END);
  std::string written(static_cast<size_t>(len), '\0');
  check(::pread(out, written.data(), written.size(), 0) == len);
  ::close(out);

  size_t answers = 0;
  for (size_t at = 0; at < written.size(); ++answers) {
    size_t nl = written.find('\n', at);
    check(nl != std::string::npos);
    std::string_view line = std::string_view(written).substr(at, nl - at);
    mcp::Parsed p = mcp::parse(line);
    check(p.value && p.value->is_object() && (*p.value)["jsonrpc"] == "2.0");
    // Compact throughout, but for a number id, which goes back as the
    // client wrote it.
    std::optional<std::string> id_text = mcp::id_number_text(*p.value, line);
    check((id_text ? mcp::compact_with_id(*p.value, *id_text) : mcp::compact(*p.value)) == line);
    at = nl + 1;
  }
  // Every line is answered at most once; only too-large lines add answers.
  check(answers <= lines + size / mcp::kMaxLine + 1);
  return 0;
}
