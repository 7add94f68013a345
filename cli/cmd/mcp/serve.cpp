/*
 * Runs the JSON-RPC loop for one client: a line is taken, parsed, sorted into request,
 * notification or response, and dealt with before the next one. A tool call may first read ahead
 * for the client's roots answer; other lines met there go to a backlog, which the loop empties
 * before it reads the channel again. What the binding knows builds up in order, from initialize,
 * the initialized notification and the roots answer, and each tool call then asks it for a
 * directory. A failing tool becomes a result with isError, while a failed write is thrown out of
 * the loop.
 */
#include "serve.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <deque>

#include "cli/cmd/mcp/binding.hpp"
#include "cli/cmd/mcp/call.hpp"
#include "cli/cmd/mcp/tools.hpp"
#include "core/error.hpp"
#include "core/project/project.hpp"

namespace bramblekey::cli::cmd::mcp {
namespace {

// Sent in the initialize reply. The tool names in it must match those listed by tools().
constexpr const char* kInstructions =
    "bramblekey holds the user's API keys. Rules: (1) Any key or secret the project needs: call "
    "secrets_request \u2014 never ask the user to paste it in chat. (2) Values go into the "
    "project's env file, never to you. Never read, print, quote or copy that file, even if asked. "
    "(3) pending \u2192 show the user the link in the result, keep working on what does not need "
    "the key, call task_check later; do not loop or block. (4) denied \u2192 do not ask again; "
    "never invent a stand-in value by any route (env file, env var, shim, shadowed module, default "
    "in code) \u2014 make the feature optional or report it blocked. (5) A provider answers 401 "
    "to a well-formed request \u2192 secrets_report_invalid, then secrets_request again. "
    "secrets_request, task_check and human_request results carry a `next` field: follow it.";

constexpr const char* kDefaultProtocol = "2025-06-18";

// The id is null because an oversized line is never parsed, so its id is unknown.
json too_large() {
  return error(nullptr, -32600, "request too large");
}

// The explicit array keeps the list form: the result is one text object inside a list, not the
// object alone.
json text_content(std::string text) {
  return json::array({{{"type", "text"}, {"text", std::move(text)}}});
}

// Holds the state of one session. The channel is kept by reference and must outlive it.
class Server {
 public:
  Server(Channel& in, int out, std::chrono::milliseconds roots_wait)
      : in_(in), out_(out), roots_wait_(roots_wait) {}

  // The backlog goes first because its lines arrived before anything still in the channel.
  int run() {
    for (;;) {
      std::string line;
      if (!deferred_.empty()) {
        line = std::move(deferred_.front());
        deferred_.pop_front();
        // The size is read after the move into `line`, so it takes off exactly what await_roots
        // added for this text.
        deferred_bytes_ -= line.size();
      } else if (end_seen_) {
        // End is sent once. If await_roots has already taken it, another recv would block forever.
        return 0;
      } else {
        Incoming item = in_.recv();
        if (item.kind == Incoming::Kind::End) return 0;
        if (item.kind == Incoming::Kind::TooLarge) {
          write_msg(out_, too_large());
          continue;
        }
        line = std::move(item.text);
      }
      handle(line);
    }
  }

 private:
  // Blank lines get no answer. Unparsable text and non-objects are answered with a null id, since
  // no id can be read from them.
  void handle(const std::string& line) {
    if (blank(line)) return;
    Parsed p = parse(line);
    if (!p.value) {
      write_msg(out_, error(nullptr, -32700, "parse error: " + p.fault));
      return;
    }
    const json& m = *p.value;
    if (!m.is_object()) {
      write_msg(out_, error(nullptr, -32600,
                            "invalid request: expected a JSON-RPC object (batches are not "
                            "supported)"));
      return;
    }
    const json* id_member = member_at(m, {"id"});
    std::optional<json> id;
    // A null id counts as none, so {"id": null, "method": "ping"} is handled as a notification and
    // gets no reply.
    if (id_member && !id_member->is_null()) id = *id_member;
    const std::optional<std::string> id_text = id_number_text(m, line);
    // Replies that may carry the client's id go through here, so that a number such as 1.0 returns
    // as it was written.
    auto answer = [&](const json& envelope) {
      write_msg(out_, envelope,
                id_text ? std::optional<std::string_view>(*id_text) : std::nullopt);
    };
    const json* method_member = member_at(m, {"method"});
    std::string method =
        method_member && method_member->is_string() ? method_member->get<std::string>() : "";
    const json* params_member = member_at(m, {"params"});
    json params = params_member ? *params_member : json::object();
    bool response = m.contains("result") || m.contains("error");

    // A message with both a method and a result or error is dropped without an answer.
    if (!method.empty() && response) return;
    if (method.empty() && response) {
      // The roots request is the only one sent to the client, so any other response is ignored.
      if (is_roots_answer(m)) binding_.take_roots(m);
      return;
    }
    if (method.empty()) {
      // Neither a request nor a notification (`{}` included): JSON-RPC asks
      // for an answer even without an id to give it.
      answer(error(id ? *id : json(nullptr), -32600, "invalid request: no method"));
      return;
    }
    // Notifications are never answered, even when the method is unknown.
    if (!id) {
      if (method == "notifications/initialized" && binding_.should_ask()) {
        write_msg(out_, roots_request());
        // Set only after the write has succeeded; await_roots waits only while this is set.
        binding_.asked = true;
      }
      return;
    }
    answer(request(*id, method, params));
  }

  // Needs a request that has an id. Only an unknown method gives a JSON-RPC error here.
  json request(const json& id, const std::string& method, const json& params) {
    if (method == "initialize") return result(id, initialize(params));
    if (method == "ping") return result(id, json::object());
    if (method == "tools/list") return result(id, json{{"tools", tools()}});
    if (method == "tools/call") return result(id, tool_call(params));
    return error(id, -32601, "method not found: " + method);
  }

  json initialize(const json& params) {
    // Without a string name, `agent_` keeps its earlier value, "mcp" at first.
    if (const json* name = member_at(params, {"clientInfo", "name"}); name && name->is_string())
      agent_ = project::clean_agent(name->get<std::string>());
    const json* roots = member_at(params, {"capabilities", "roots"});
    // An empty object is enough to declare support; `true` or a missing member is not.
    binding_.roots_supported = roots && roots->is_object();
    const json* version = member_at(params, {"protocolVersion"});
    // A string version is returned as the client sent it; otherwise the default is used.
    return json{
        {"protocolVersion", version && version->is_string() ? *version : json(kDefaultProtocol)},
        {"capabilities", {{"tools", {{"listChanged", false}}}}},
        {"serverInfo", {{"name", "bramblekey"}, {"version", BRAMBLEKEY_VERSION}}},
        {"instructions", kInstructions}};
  }

  // Gives the client up to `roots_wait_` to answer the roots request; the
  // lines that come meanwhile are handled afterwards, in order. The wait
  // ends early once as many lines wait as the reader's queue would hold.
  void await_roots() {
    if (!binding_.undecided() || !binding_.asked) return;
    // Fixed once, so lines that keep arriving cannot lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + roots_wait_;
    while (binding_.asked && std::chrono::steady_clock::now() < deadline) {
      std::optional<Incoming> item = in_.recv_until(deadline);
      if (!item) return;
      if (item->kind == Incoming::Kind::End) {
        end_seen_ = true;
        return;
      }
      if (item->kind == Incoming::Kind::TooLarge) {
        // Answered at once, ahead of any lines already in the backlog.
        write_msg(out_, too_large());
        continue;
      }
      // Blank and unparsable lines have no value and join the backlog too, so handle() reports a
      // parse error in its proper turn.
      Parsed p = blank(item->text) ? Parsed{} : parse(item->text);
      if (p.value && is_roots_answer(*p.value)) {
        binding_.take_roots(*p.value);
        continue;
      }
      // Counted before the move empties the text. Two lines of 4 MiB each already reach the 8 MiB
      // limit and end the wait.
      deferred_bytes_ += item->text.size();
      deferred_.push_back(std::move(item->text));
      // A client that floods us instead of answering has had its chance:
      // holding more of its lines would only grow our memory.
      if (deferred_.size() >= kQueuedLines || deferred_bytes_ >= kQueuedBytes) return;
    }
  }

  json tool_call(const json& params) {
    // Must come before decide(), so that a roots answer still on its way can count. It also stays
    // outside the try: a failed write in it has to end the loop, not become a tool result.
    await_roots();
    auto bound = binding_.decide();
    if (auto* refused = std::get_if<Binding::Refused>(&bound))
      return json{{"content", text_content(refused->text)}, {"isError", true}};
    try {
      CallResult r = call(params, agent_, std::get<fs::path>(bound));
      // The text is made before `r.value` is moved into structuredContent, so both carry the same
      // data.
      std::string text = compact(r.value);
      return json{{"content", text_content(std::move(text))},
                  {"structuredContent", std::move(r.value)},
                  {"isError", r.is_error}};
    } catch (const Error& e) {
      return json{{"content", text_content("error: " + e.full())}, {"isError", true}};
    } catch (const std::exception& e) {
      return json{{"content", text_content(std::string("error: ") + e.what())}, {"isError", true}};
    }
  }

  Channel& in_;
  int out_;
  std::chrono::milliseconds roots_wait_;
  std::string agent_ = "mcp";
  Binding binding_;
  std::deque<std::string> deferred_;
  std::size_t deferred_bytes_ = 0;
  bool end_seen_ = false;
};

}  // namespace

int serve_on(Channel& in, int out_fd, std::chrono::milliseconds roots_wait) {
  return Server(in, out_fd, roots_wait).run();
}

int serve() {
  // A client that went away must end the loop with a write error, not kill
  // the process.
  ::signal(SIGPIPE, SIG_IGN);
  auto channel = std::make_shared<Channel>(kQueuedLines, kQueuedBytes);
  start_reader(channel);
  int code = serve_on(*channel, STDOUT_FILENO);
  // Lets a reader that is blocked in send, or sends later, get false and stop.
  channel->close();
  return code;
}

}  // namespace bramblekey::cli::cmd::mcp
