// The built program fed whole conversations on standard input, its answers
// compared line by line: the framing, the JSON-RPC errors and the messages a
// real client never sends.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>
#include <sstream>

#include "core/db/db.hpp"
#include "e2e/world.hpp"
#include "support/support.hpp"

namespace bramblekey::cli::cmd::mcp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Splits output at each "\n" and drops that character, so one entry is one answer. Empty text
// gives no entries, an empty line in the middle stays as an empty string, and a last line without
// its end still counts. The size checks below rely on this to catch an answer too many or too few.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    out.push_back(l);
  return out;
}

// The fixture runs the built program in a scratch world. `answers` is for conversations of whole
// lines and `feed` for input that must reach the program byte for byte, or that needs another
// working directory.
class Scripted : public ::testing::Test {
 protected:
  // The program's whole output for `input`, given as is, run in `cwd`.
  test::ProcessResult feed(const std::string& input, std::optional<fs::path> cwd = {}) {
    test::ProcessOptions o = world.base(cwd ? *cwd : project);
    o.env["BRAMBLEKEY_MCP_LOG"] = std::nullopt;
    o.input = input;
    return world.keep(test::run_program({"mcp"}, o));
  }
  // All lines of one call go to one process, whose input ends after the last of them. What a
  // session holds in memory, such as the client's name, therefore does not carry over to a second
  // call. The status check does not stop the test, so the answers are still compared when the exit
  // code is wrong.
  std::vector<std::string> answers(const std::vector<std::string>& lines) {
    std::string input;
    for (const std::string& l : lines)
      input += l + "\n";
    test::ProcessResult r = feed(input);
    EXPECT_EQ(r.status, 0) << r.err;
    return lines_of(r.out);
  }

  // Stops the inboxes its calls started when it goes.
  e2e::World world;
  // Members are initialised in the order they are declared, and both paths below are asked of
  // `world`, so `world` must stay declared above them.
  fs::path home = world.home();
  fs::path project = world.project("app", true);
};

// The id is null even when the refused line carried one: TheLineLimitHoldsOnBothSides sends an
// over-long ping with id 2 and expects this text.
const std::string kTooLarge =
    R"({"error":{"code":-32600,"message":"request too large"},"id":null,"jsonrpc":"2.0"})";
// Expected for a JSON array and also for a bare string: both parse, but neither is an object whose
// id could be read, so the id is null.
const std::string kBatch =
    "{\"error\":{\"code\":-32600,\"message\":\"invalid request: expected a JSON-RPC object "
    "(batches are not supported)\"},\"id\":null,\"jsonrpc\":\"2.0\"}";

// The table fixes which messages stay silent. A valid method with no id, or with a null one, is a
// notification. An object with a `result` counts as a reply and is dropped even if it also names a
// method. An object without a usable method is answered with whatever id it has, or null.
TEST_F(Scripted, EachMessageGetsItsOwnAnswerOrNone) {
  struct Case {
    std::string line;
    std::string answer;  // empty: no answer at all
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", ""},
      {R"({"method":"ping"})", ""},
      {R"([{"id":1,"method":"ping"}])", kBatch},
      {R"("ping")", kBatch},
      {R"({"id":2,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":"PING"})",
       R"({"error":{"code":-32601,"message":"method not found: PING"},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":4,"method":"notifications/initialized"})",
       R"({"error":{"code":-32601,"message":"method not found: notifications/initialized"},"id":4,"jsonrpc":"2.0"})"},
      {R"({"id":5})",
       R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":5,"jsonrpc":"2.0"})"},
      {R"({"id":6,"method":""})",
       R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":6,"jsonrpc":"2.0"})"},
      {R"({"id":8,"method":12})",
       R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":8,"jsonrpc":"2.0"})"},
      // Objects that are no request at all are answered, id or not.
      {R"({})",
       R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"params":{}})",
       R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":null,"method":7})",
       R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":null,"jsonrpc":"2.0"})"},
      {R"({"id":9,"method":"ping","result":{}})", ""},
      {R"({"id":10,"result":{}})", ""},
      {R"({"id":"bramblekey-roots-1","result":{"roots":[]}})", ""},
      {R"({"method":"notifications/cancelled","params":{"requestId":1}})", ""},
      {"", ""},
      {" \t ", ""},
      {"\u00a0\u2003", ""},
  };
  for (const Case& c : cases) {
    // The closing ping makes silence testable: its answer shows that the program read past the
    // case's line and went on. Each case has a process of its own, so none can affect the next.
    std::vector<std::string> got = answers({c.line, R"({"id":"end","method":"ping"})"});
    std::vector<std::string> want;
    // For a silent case such as a ping with a null id, `want` holds the closing answer alone, so
    // an unexpected answer fails the comparison by its extra line.
    if (!c.answer.empty()) want.push_back(c.answer);
    want.push_back(R"({"id":"end","jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(got, want) << c.line;
  }
}

// Takes an id of whatever JSON type, including booleans, objects and lists. 18446744073709551615
// is the largest unsigned 64-bit integer, the last whole number that fits before the cases of the
// next test.
TEST_F(Scripted, IdsOfEveryTypeComeBackUnchanged) {
  for (const char* id : {"0", "-3", "18446744073709551615", "1.5", "\"a\\\"b\"", "true", "false",
                         "{\"z\":1,\"a\":[2]}", "[]"}) {
    std::vector<std::string> got = answers({fmt::format(R"({{"id":{},"method":"ping"}})", id)});
    ASSERT_EQ(got.size(), 1u) << id;
    // Compares parsed values, so an object id may come back with its keys in another order. The
    // text itself is checked only for the nested case below.
    EXPECT_EQ(json::parse(got[0])["id"], json::parse(id)) << got[0];
    // Keys sorted at every depth, no spaces.
    if (std::string(id) == "{\"z\":1,\"a\":[2]}") {
      EXPECT_EQ(got[0], R"({"id":{"a":[2],"z":1},"jsonrpc":"2.0","result":{}})");
    }
  }
}

// A number id comes back as the client wrote it, digit for digit, even
// where a double would round it: the client matches its reply by it.
TEST_F(Scripted, ANumberIdComesBackAsItWasWritten) {
  // Each of these would change if it went through a number type. 18446744073709551616 is one past
  // the unsigned 64-bit range and would become a rounded double, 1e2 would lose its exponent and
  // 1.50 its final zero. The answers are therefore compared as text, since parsing both sides
  // would round them alike and hide the difference.
  for (const char* id : {"123456789012345678901234567890", "-98765432109876543210987",
                         "18446744073709551616", "1e2", "1.50", "0.1", "2E-3"}) {
    // The first three lines take the id through a result, an unknown method and a missing method,
    // because errors must keep the digits too. The fifth puts the number first, then an `id`
    // inside `params`, then "last": neither the earlier id nor the nested one may be taken for the
    // message's own.
    std::vector<std::string> got = answers({
        fmt::format(R"({{"id":{},"method":"ping"}})", id),
        fmt::format(R"({{"id":{},"method":"nope"}})", id),
        fmt::format(R"({{"id":{}}})", id),
        // The last of a repeated id is the one answered, as it is the one read.
        fmt::format(R"({{"id":"first","method":"ping","id":{}}})", id),
        fmt::format(R"({{"id":{},"method":"ping","params":{{"id":1.5}},"id":"last"}})", id),
    });
    ASSERT_EQ(got.size(), 5u) << id;
    EXPECT_EQ(got[0], fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{}}}})", id));
    EXPECT_EQ(got[1],
              fmt::format(R"({{"error":{{"code":-32601,"message":"method not found: nope"}},)"
                          R"("id":{},"jsonrpc":"2.0"}})",
                          id));
    EXPECT_EQ(got[2],
              fmt::format(R"({{"error":{{"code":-32600,"message":"invalid request: no method"}},)"
                          R"("id":{},"jsonrpc":"2.0"}})",
                          id));
    EXPECT_EQ(got[3], fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{}}}})", id));
    EXPECT_EQ(got[4], R"({"id":"last","jsonrpc":"2.0","result":{}})");
  }
}

// Each bad line is followed by a good ping in the same process, so two answers prove both the
// refusal and that reading continued. The cut-off and unquoted key texts are there to check that a
// message about broken input does not repeat that input.
TEST_F(Scripted, MalformedJsonIsAParseErrorAndTheLoopGoesOn) {
  // Numbers past what a double holds are as unreadable as broken syntax,
  // wherever they stand: in the id, the params, a notification.
  for (const char* bad : {"{", "{\"id\":1,}", "nul", "{\"id\":1} x", "\xff\xfe{",
                          R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":1e400}})",
                          R"({"id":-1e400,"method":"ping"})",
                          R"({"method":"notifications/initialized","params":[1E+999]})",
                          R"({"id":1,"params":{"env":{"OPENAI_API_KEY":"sk-proj-Zq8vKfT3Blbk)",
                          R"({"id":1,"params":{"env":{"OPENAI_API_KEY":sk-proj-Zq8vKfT3Blbk}}})"}) {
    std::vector<std::string> got = answers({bad, R"({"id":1,"method":"ping"})"});
    ASSERT_EQ(got.size(), 2u) << bad;
    json e = json::parse(got[0]);
    // The id is null even where one could be seen ahead of the fault, as in {"id":1,}: a line that
    // does not parse as a whole yields no id.
    EXPECT_EQ(e["id"], nullptr);
    EXPECT_EQ(e["error"]["code"], -32700);
    // rfind with position 0 can match only at the start, so the check below is a prefix test. The
    // words searched for after it are pieces of the inputs and of the JSON library's own exception
    // text, neither of which may reach the client.
    const std::string message = e["error"]["message"].get<std::string>();
    EXPECT_EQ(message.rfind("parse error: ", 0), 0u);
    // The fault is told by its place, never by the text around it.
    for (const char* quoted : {"last read", "sk-proj", "Zq8v", "1e400", "json.exception"})
      EXPECT_EQ(message.find(quoted), std::string::npos) << message;
    EXPECT_EQ(got[1], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  }
  // Nesting that would exhaust the stack when echoed is refused, not run.
  std::string deep =
      R"({"id":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"method":"ping"})";
  // The brackets are balanced, 100000 each way, so the line is well-formed JSON and depth is the
  // sole ground for refusing it. It gets the code of a parse error, and the ping after it shows
  // that the process survived.
  std::vector<std::string> got = answers({deep, R"({"id":1,"method":"ping"})"});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(json::parse(got[0])["error"]["code"], -32700);
}

// A version given as text is echoed, even an invented one. A version that is a number, or absent,
// gets the server's own default. The fourth line files a card, because the client's name can be
// seen only where it was stored.
TEST_F(Scripted, InitializeEchoesTheVersionAndTakesTheClientName) {
  std::vector<std::string> got = answers({
      R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01","clientInfo":{"name":"Zed <dev>!"}}})",
      R"({"id":2,"method":"initialize","params":{"protocolVersion":5}})",
      R"({"id":3,"method":"initialize"})",
      R"({"id":4,"method":"tools/call","params":{"name":"human_request","arguments":{"title":"Accept the terms"}}})",
  });
  ASSERT_EQ(got.size(), 4u);
  json first = json::parse(got[0])["result"];
  EXPECT_EQ(first["protocolVersion"], "1999-01-01");
  // The version is spelled out here, so raising the program's version means changing this line as
  // well.
  EXPECT_EQ(first["serverInfo"], json({{"name", "bramblekey"}, {"version", "0.2.0"}}));
  EXPECT_EQ(first["capabilities"], json::parse(R"({"tools":{"listChanged":false}})"));
  // Pins the instructions by length alone: an edit that adds or removes a byte fails here until
  // the number is updated, while one that keeps the length passes.
  EXPECT_EQ(first["instructions"].get<std::string>().size(), 792u);
  EXPECT_EQ(json::parse(got[1])["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(json::parse(got[2])["result"]["protocolVersion"], "2025-06-18");
  // The label survives an initialize without a name, cleaned of what cards
  // cannot show.
  json call = json::parse(got[3])["result"];
  ASSERT_EQ(call["isError"], false) << got[3];
  db::Db db = db::Db::open(home / "bramblekey.db");
  std::optional<db::Task> card =
      db.get_task(call["structuredContent"]["task_id"].get<std::string>());
  ASSERT_TRUE(card);
  // "Zed <dev>!" loses its angle brackets and exclamation mark. The second and third initialize
  // carried no name, and the card still has the one from the first.
  EXPECT_EQ(card->agent, "Zed dev");
}

TEST_F(Scripted, TheLineLimitHoldsOnBothSides) {
  // A ping padded so that the line has exactly `size` bytes before its end.
  auto ping = [](size_t size, int id) {
    // The padding is what remains after the head and the two closing characters. For id 1 the head
    // is 31 bytes, so a line of 4194304 takes 4194271 times "x". `size` must be at least the head
    // plus 2, or the unsigned subtraction wraps round.
    std::string head = fmt::format(R"({{"id":{},"method":"ping","pad":")", id);
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // 4194304 bytes, not counting the line end: the first ping with its "\n" is 4194305 bytes long
  // and is still answered. The number is written out here, so a change of the server's limit has
  // to be made in this test too.
  const size_t kLimit = 4 * 1024 * 1024;
  std::vector<std::string> got =
      answers({ping(kLimit, 1), ping(kLimit + 1, 2), R"({"id":3,"method":"ping"})"});
  // The third answer shows that the rest of the over-long line was skipped up to its end and not
  // read as a message of its own.
  EXPECT_EQ(got, (std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{}})", kTooLarge,
                                           R"({"id":3,"jsonrpc":"2.0","result":{}})"}));
  // Without a final line end: the last line counts up to the limit.
  test::ProcessResult r = feed(ping(kLimit, 4));
  // `feed` is used because `answers` would add the line end whose absence is being tested.
  EXPECT_EQ(r.out, "{\"id\":4,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  r = feed(ping(kLimit + 1, 5));
  EXPECT_EQ(r.out, kTooLarge + "\n");
  EXPECT_EQ(r.status, 0);
}

// Each call here is refused by its tool, yet comes back as a `result` with `isError`, not as a
// JSON-RPC `error`. All twelve share one process, so a refusal must not disturb the calls after
// it.
TEST_F(Scripted, ToolFailuresAreResultsNotProtocolErrors) {
  std::vector<std::string> got = answers({
      R"({"id":1,"method":"tools/call","params":{}})",
      R"({"id":2,"method":"tools/call","params":{"name":"task_list","arguments":{"project":"rel"}}})",
      R"({"id":3,"method":"tools/call","params":{"name":"task_list","arguments":{"project":42}}})",
      R"({"id":4,"method":"tools/call","params":{"name":"human_request","arguments":{"title":"x","expects":"TEXT"}}})",
      R"({"id":5,"method":"tools/call","params":{"name":"secrets_request","arguments":{"secrets":[{"why":"w"}]}}})",
      R"({"id":6,"method":"tools/call","params":{"name":"secrets_request","arguments":{"secrets":[{"name":"A","identity":"work"},{"name":"A"}]}}})",
      R"({"id":7,"method":"tools/call","params":{"name":"task_check","arguments":{"task_id":" s_1"}}})",
      R"({"id":8,"method":"tools/call","params":{"name":"task_check","arguments":{}}})",
      R"({"id":9,"method":"tools/call","params":{"name":"task_check","arguments":{"task_id":7}}})",
      R"({"id":10,"method":"tools/call","params":{"name":"secrets_report_invalid","arguments":{"name":"NOPE NAME","status":401}}})",
      R"({"id":11,"method":"tools/call","params":{"name":"secrets_report_invalid","arguments":{"name":"OPENAI_API_KEY","identity":"a/b"}}})",
      R"({"id":12,"method":"tools/call","params":{"name":"secrets_report_invalid","arguments":{}}})",
  });
  ASSERT_EQ(got.size(), 12u);
  // The server names its directory with symbolic links resolved, so the expected text needs the
  // canonical path.
  std::string dir = fs::canonical(project).string();
  // A line without a result text throws in `get`, which fails the test: a protocol error in place
  // of a tool result cannot pass unnoticed.
  auto text_of = [](const std::string& line) {
    return json::parse(line)["result"]["content"][0]["text"].get<std::string>();
  };
  EXPECT_EQ(
      got[0],
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"error: unknown tool ","type":"text"}],"isError":true}})");
  EXPECT_EQ(text_of(got[1]),
            "error: project must be an absolute path (this server is bound to " + dir + ")");
  // A project that is no text is no absolute path either.
  EXPECT_EQ(text_of(got[2]),
            "error: project must be an absolute path (this server is bound to " + dir + ")");
  EXPECT_EQ(text_of(got[3]), R"(error: expects must be "confirm" or "text", not "TEXT")");
  EXPECT_EQ(text_of(got[4]), "error: secrets[0] must be an object with a `name`");
  // The second entry names no identity and so counts as "default", which clashes with "work" for
  // the same variable name.
  EXPECT_EQ(text_of(got[5]),
            "error: A requested under two identities (work and default); a project env file can "
            "hold only one");
  // The id is used as given, without trimming: " s_1" keeps its leading space, hence the two
  // spaces in the message. The text part is the structured content written out as JSON, so the two
  // must agree.
  EXPECT_EQ(
      got[6],
      R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"{\"error\":\"no task  s_1 in this project\"}","type":"text"}],"isError":true,"structuredContent":{"error":"no task  s_1 in this project"}}})");
  // No id to look for is said as such; an id of another type, as that.
  EXPECT_EQ(json::parse(got[7])["result"]["isError"], true) << got[7];
  EXPECT_EQ(json::parse(got[7])["result"]["structuredContent"]["error"],
            "task_id is required: the id (a text) of a task of this project, as "
            "secrets_request, human_request or task_list give it")
      << got[7];
  EXPECT_EQ(json::parse(got[8])["result"]["isError"], true) << got[8];
  EXPECT_EQ(json::parse(got[8])["result"]["structuredContent"]["error"],
            "task_id must be a string: the id of a task of this project, as secrets_request, "
            "human_request or task_list give it")
      << got[8];
  // A report for a key no request could have delivered is refused as a
  // request refuses it.
  EXPECT_EQ(text_of(got[9]),
            "error: \"NOPE NAME\" is not an environment variable name (letters, digits and "
            "underscores, not starting with a digit)");
  EXPECT_EQ(text_of(got[10]),
            "error: identity \"a/b\" is not valid: use 1 to 64 ASCII letters, digits, \"-\" or "
            "\"_\"");
  EXPECT_EQ(text_of(got[11]), "error: name is required: the environment variable name of the key");
  // Nothing was filed by the refused calls.
  db::Db db = db::Db::open(home / "bramblekey.db");
  EXPECT_TRUE(db.list_tasks(std::nullopt, false).empty());
}

// An argument is taken only in the form its tool describes: any other is
// refused before anything is filed, naming the member and what it must be
// in the tool's own terms, never taken for a default.
TEST_F(Scripted, AnArgumentOfAnotherFormIsRefusedByItsName) {
  struct Case {
    const char* tool;
    const char* arguments;
    const char* text;
  } cases[] = {
      {"secrets_request", R"({"secrets":[{"name":"OPENAI_API_KEY"}],"blocking":"yes"})",
       "error: blocking must be true or false"},
      {"secrets_request", R"({"secrets":[{"name":"OPENAI_API_KEY"}],"blocking":1})",
       "error: blocking must be true or false"},
      {"human_request", R"({"title":"Flip it","blocking":"true"})",
       "error: blocking must be true or false"},
      {"secrets_request", R"({"secrets":[{"name":"OPENAI_API_KEY"}],"timeout_s":"10"})",
       "error: timeout_s must be a whole number of seconds (at most 30 are waited)"},
      {"human_request", R"({"title":"Flip it","timeout_s":7.5})",
       "error: timeout_s must be a whole number of seconds (at most 30 are waited)"},
      {"human_request", R"({"title":"Flip it","timeout_s":-5})",
       "error: timeout_s must be a whole number of seconds (at most 30 are waited)"},
      {"secrets_request", R"({"secrets":["OPENAI_API_KEY"]})",
       "error: secrets[0] must be an object with a `name`"},
      {"secrets_request", R"({"secrets":[{"name":"A_KEY"},{"why":"w"}]})",
       "error: secrets[1] must be an object with a `name`"},
      {"secrets_request", R"({"names":["OPENAI_API_KEY"]})",
       "error: secrets is required: a list of the keys to ask for, each an object with a "
       "`name`"},
      {"secrets_request", R"({"secrets":{"name":"OPENAI_API_KEY"}})",
       "error: secrets must be a list of objects, each with a `name`"},
      {"secrets_request", R"({"secrets":[]})", "error: secrets must not be empty"},
      {"secrets_request", R"({"secrets":[{"name":7}]})", "error: secrets[0].name must be a string"},
      {"secrets_request", R"({"secrets":[{"name":"A_KEY","why":["x"]}]})",
       "error: secrets[0].why must be a string"},
      {"secrets_request", R"({"secrets":[{"name":"A_KEY","steps":"open it"}]})",
       "error: secrets[0].steps must be a list of strings"},
      {"secrets_request", R"({"secrets":[{"name":"A_KEY","identity":false}]})",
       "error: secrets[0].identity must be a string"},
      {"secrets_request", R"({"secrets":[["A_KEY"]]})",
       "error: secrets[0] must be an object with a `name` (or a list of name, why and url, then "
       "optionally steps, pattern and identity)"},
      {"human_request", R"({"title":5})", "error: title must be a string"},
      {"human_request", R"({"title":"Flip it","steps":["one",2]})",
       "error: steps must be a list of strings"},
      {"human_request", R"({"title":"Flip it","expects":true})",
       R"(error: expects must be "confirm" or "text", not true)"},
      {"secrets_report_invalid", R"({"name":"OPENAI_API_KEY","status":"401"})",
       "error: status must be the HTTP status the provider returned (a whole number)"},
      {"secrets_report_invalid", R"({"name":["OPENAI_API_KEY"]})",
       "error: name must be a string"},
  };
  // All cases go through one session, with the position in the table as the id: `size()` is read
  // before the line is added, so the first gets 0. Answers come in order, which lets the loop
  // below pair got[i] with cases[i].
  std::vector<std::string> lines;
  for (const Case& c : cases)
    lines.push_back(
        json{{"id", lines.size()},
             {"method", "tools/call"},
             {"params", {{"name", c.tool}, {"arguments", json::parse(c.arguments)}}}}
            .dump());
  std::vector<std::string> got = answers(lines);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) {
    json r = json::parse(got[i])["result"];
    EXPECT_EQ(r["isError"], true) << cases[i].arguments;
    EXPECT_EQ(r["content"][0]["text"], cases[i].text) << cases[i].arguments;
  }
  db::Db db = db::Db::open(home / "bramblekey.db");
  // Some refused calls also held a good key, such as A_KEY ahead of a nameless second entry. An
  // empty list shows that a call is checked as a whole before its first key is filed.
  EXPECT_TRUE(db.list_tasks(std::nullopt, false).empty());

  // The forms described are taken, null standing for a member not given.
  got = answers({
      R"({"id":1,"method":"tools/call","params":{"name":"human_request","arguments":{"title":"Flip it","why":null,"blocking":false,"timeout_s":10.0}}})",
      R"({"id":2,"method":"tools/call","params":{"name":"task_list","arguments":{"blocking":"yes","timeout_s":"x"}}})",
  });
  ASSERT_EQ(got.size(), 2u);
  // 10.0 passes where 7.5 was refused, since what counts is a whole value and not how it is
  // written. task_list accepts a malformed `blocking` and `timeout_s` because neither is among its
  // own arguments.
  for (const std::string& line : got)
    EXPECT_EQ(json::parse(line)["result"]["isError"], false) << line;
}

// The server starts in `project` and the root names another directory, so the binding seen at the
// end can only come from the roots answer.
TEST_F(Scripted, ARootsAnswerBeforeTheCallBindsTheServerThere) {
  fs::path other = world.project("other");
  std::string uri = "file://" + other.string();
  // Six lines give three answers: to initialize, the server's own roots/list, and the call. The
  // first roots answer arrives before the question and must not bind "/", and the second
  // initialized notification must not ask again.
  std::vector<std::string> got = answers({
      R"({"id":1,"method":"initialize","params":{"capabilities":{"roots":{}}}})",
      // Unasked: dropped.
      R"({"id":"bramblekey-roots-1","result":{"roots":[{"uri":"file:///"}]}})",
      R"({"method":"notifications/initialized"})",
      fmt::format(R"({{"id":"bramblekey-roots-1","result":{{"roots":[{{"uri":"{}"}}]}}}})", uri),
      R"({"method":"notifications/initialized"})",
      R"({"id":2,"method":"tools/call","params":{"name":"task_list","arguments":{"project":"x"}}})",
  });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], R"({"id":"bramblekey-roots-1","jsonrpc":"2.0","method":"roots/list"})");
  // The relative project "x" is sent to provoke the refusal, because its text names the bound
  // directory.
  EXPECT_NE(got[2].find("(this server is bound to " + fs::canonical(other).string() + ")"),
            std::string::npos)
      << got[2];
}

TEST_F(Scripted, EndOfInputDuringABlockingCallStillGetsItsAnswer) {
  // Input closes at once; the call goes on polling its card, and the decline
  // given meanwhile is its answer.
  std::vector<std::string> got;
  // `answers` returns only when the program has exited, and the program waits for the card, so the
  // conversation needs a thread of its own while this one declines the card.
  std::thread client([&] {
    got = answers({
        R"({"id":1,"method":"tools/call","params":{"name":"human_request","arguments":{"title":"Flip the switch","blocking":true,"timeout_s":30}}})",
        R"({"id":2,"method":"ping"})",
    });
  });
  bool declined = test::eventually([&] {
    try {
      // Until the server has made its database there is nothing to decline. Returning false makes
      // `eventually` try again, as does a listing without an open card.
      if (!fs::exists(home / "bramblekey.db")) return false;
      db::Db db = db::Db::open(home / "bramblekey.db");
      for (const db::Task& t : db.list_tasks(std::nullopt, true))
        if (db.close_task_if_open(t.id, db::TaskStatus::Denied, std::nullopt)) return true;
    } catch (const std::exception&) {
      // the index is still being created
    }
    return false;
  });
  // The join comes before the checks: `got` is written by the other thread, and a thread still
  // joinable when destroyed would end the whole test program.
  client.join();
  EXPECT_TRUE(declined) << "no card was filed";
  ASSERT_EQ(got.size(), 2u);
  json r = json::parse(got[0])["result"]["structuredContent"];
  EXPECT_EQ(r["status"], "denied");
  EXPECT_EQ(r["timed_out"], false);
  // The ping was already waiting when the call blocked. It is answered after the call, so neither
  // the wait nor the end of input loses a line.
  EXPECT_EQ(got[1], R"({"id":2,"jsonrpc":"2.0","result":{}})");
}

// The server is started in the world's user directory, which the refusal calls the home directory.
// Two different tools must give the same words, so the refusal does not depend on which one is
// called.
TEST_F(Scripted, AHomeDirectoryIsNeverServed) {
  test::ProcessResult r = feed(R"({"id":1,"method":"tools/call","params":{"name":"task_list"}})"
                               "\n"
                               R"({"id":2,"method":"tools/call","params":{"name":"secrets_list"}})"
                               "\n",
                               world.user());
  std::string refusal = fmt::format(
      "no project bound: {} is your home directory. Restart your agent in the project directory.",
      fs::canonical(world.user()).string());
  std::vector<std::string> got = lines_of(r.out);
  ASSERT_EQ(got.size(), 2u) << r.err;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(json::parse(got[i])["result"],
              json({{"content", {{{"text", refusal}, {"type", "text"}}}}, {"isError", true}}));
}

// With every key delivered the inbox is not probed: the reply claims
// nothing of it, as `need --json` claims nothing, whether it runs or not.
TEST_F(Scripted, AReplyThatMadeNoProbeSaysNothingOfTheInbox) {
  std::vector<std::string> got = answers({
      R"({"id":1,"method":"tools/call","params":{"name":"secrets_request","arguments":{"secrets":[{"name":"JWT_SECRET"}],"blocking":true}}})",
  });
  ASSERT_EQ(got.size(), 1u);
  json r = json::parse(got[0])["result"]["structuredContent"];
  ASSERT_EQ(r["results"][0]["status"], "injected") << got[0];
  EXPECT_EQ(r["inbox"], "");
  EXPECT_EQ(r["timed_out"], false);
  test::ProcessResult need = world.agent(project, {"need", "JWT_SECRET", "--json"});
  ASSERT_EQ(need.status, 0) << need.err;
  EXPECT_EQ(json::parse(need.out)["inbox"], r["inbox"]);
  // Checked after both the tool call and `need`: delivering a key without a person's help must not
  // start an inbox as a side effect.
  EXPECT_TRUE(world.inbox_pids().empty()) << "nothing started an inbox";

  // In one session: a pending key starts the inbox, the task list gives its
  // address, and the next reply with every key delivered still claims
  // nothing of it.
  got = answers({
      R"({"id":1,"method":"tools/call","params":{"name":"secrets_request","arguments":{"secrets":[{"name":"MISSING_TOKEN"}]}}})",
      R"({"id":2,"method":"tools/call","params":{"name":"task_list"}})",
      R"({"id":3,"method":"tools/call","params":{"name":"secrets_request","arguments":{"secrets":[{"name":"JWT_SECRET"}]}}})",
  });
  ASSERT_EQ(got.size(), 3u);
  json pending = json::parse(got[0])["result"]["structuredContent"];
  ASSERT_EQ(pending["results"][0]["status"], "pending") << got[0];
  const std::string address = fmt::format("http://127.0.0.1:{}/", world.port());
  EXPECT_EQ(pending["inbox"], address);
  EXPECT_EQ(json::parse(got[1])["result"]["structuredContent"]["inbox"], address) << got[1];
  json delivered = json::parse(got[2])["result"]["structuredContent"];
  ASSERT_EQ(delivered["results"][0]["status"], "injected") << got[2];
  // By now the same process has learned the address twice, from the pending key and from the task
  // list. The empty text shows that the reply reflects its own call and not an address remembered
  // from earlier ones.
  EXPECT_EQ(delivered["inbox"], "") << got[2];
  // The server has exited by this point, so the one inbox it started outlives it, and the later
  // calls did not start a second.
  EXPECT_EQ(world.inbox_pids().size(), 1u);

  // A reply that probed an inbox that is not there says so in its own
  // words, without the terminal's prefix.
  world.stop_inbox();
  got = answers({R"({"id":1,"method":"tools/call","params":{"name":"task_list"}})"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(got[0])["result"]["structuredContent"]["inbox"],
            "the inbox is not running; start it with `bramblekey open`.")
      << got[0];
}

TEST_F(Scripted, AWorkingDirectoryRemovedUnderTheServerIsNamedInTheRefusal) {
  fs::path gone = world.project("gone");
  // Taken while the directory still exists, since a removed path can no longer be resolved.
  std::string dir = fs::canonical(gone).string();
  // The directory has to vanish after the process has entered it, so a shell does the cd and rmdir
  // first. After `-c`, the program's path becomes $0 and the directory $1. `exec` then replaces
  // the shell, so the input and the exit status belong to the server itself.
  test::ProcessOptions o = world.base(project);
  o.env["BRAMBLEKEY_MCP_LOG"] = std::nullopt;
  o.input = R"({"id":1,"method":"tools/call","params":{"name":"task_list"}})"
            "\n";
  // The shell leaves the server in a directory that no longer exists.
  test::ProcessResult r =
      world.keep(test::run_process({"/bin/sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$0\" mcp",
                                    test::program().string(), dir},
                                   o));
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> got = lines_of(r.out);
  ASSERT_EQ(got.size(), 1u) << r.out;
  json result = json::parse(got[0])["result"];
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"],
            "no project bound: the working directory " + dir +
                " no longer exists. Restart your agent in the project directory.");
}

// The resident memory of a running process, in bytes.
size_t resident_bytes(pid_t pid) {
  std::string status = test::read_file(fmt::format("/proc/{}/status", pid));
  size_t at = status.find("VmRSS:");
  if (at == std::string::npos) return 0;
  // Skips the six characters of "VmRSS:". stoul passes over the blanks and stops at the unit, and
  // the kernel counts in kB, so "2048 kB" gives 2097152.
  return std::stoul(status.substr(at + 6)) * 1024;
}

// Started by hand with fork and pipes because the test must leave the answers unread while it goes
// on writing. A server that kept taking input would have to store it, which shows either as all
// bytes taken or as memory growing.
TEST_F(Scripted, AClientThatNeverReadsStopsTheServerReadingNotItsMemoryGrowing) {
  test::ProcessOptions o = world.base(project);
  o.env["BRAMBLEKEY_MCP_LOG"] = std::nullopt;
  // Built before the fork, so that the child has only system calls left to make between fork and
  // exec and allocates nothing there.
  test::ExecImage image({test::program().string(), "mcp"}, o);
  int in[2], out[2];
  // Close-on-exec keeps the child's copies of the pipe ends out of the server, while the dup2
  // copies on 0 and 1 stay open. Otherwise the server would hold the writing end of its own input
  // and never see it end.
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    if (::chdir(project.c_str()) != 0) ::_exit(126);
    ::execve(image.args[0], image.args.data(), image.envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);

  // Pings of about a kilobyte: small answers fill the unread output pipe
  // only after some thousand of them.
  auto ping = [](size_t id) {
    std::string head = fmt::format(R"({{"id":{},"method":"ping","pad":")", id);
    return head + std::string(1000, 'p') + "\"}\n";
  };
  // Once the first is answered the server has started; what it holds then
  // is its own (a sanitizer build holds far more than 64 MB of it).
  std::string first = ping(1);
  ASSERT_EQ(::write(in[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  std::string answered;
  // Reads byte by byte to stop exactly at the line end. The answer is kept in `answered`, so the
  // final count covers the first ping too.
  for (char c = 0; c != '\n';) {
    ASSERT_EQ(::read(out[0], &c, 1), 1);
    answered += c;
  }
  const size_t kOffered = 100u << 20;
  // The ceiling is 64 MB and the offer 100 MB, so a server that stored everything offered would
  // pass the ceiling. In a sanitizer build, the memory held after the first answer is added on
  // top.
  const size_t kCeiling = (test::kSanitized ? resident_bytes(pid) : 0) + (64u << 20);
  // With a blocking descriptor a full pipe would hang the test. Now it shows as EAGAIN, which is
  // the state being looked for.
  ASSERT_EQ(::fcntl(in[1], F_SETFL, O_NONBLOCK), 0);
  size_t sent = first.size(), lines = 1, peak = 0;
  std::string pending;
  bool stalled = false;
  while (sent < kOffered) {
    // A ping is counted when it is made, not when it is sent. The one left over at the stall is
    // therefore already in `lines` and has to be sent later for the totals to match.
    if (pending.empty()) pending = ping(++lines);
    ssize_t n = ::write(in[1], pending.data(), pending.size());
    if (n > 0) {
      sent += static_cast<size_t>(n);
      pending.erase(0, static_cast<size_t>(n));
      if (lines % 1024 == 0) peak = std::max(peak, resident_bytes(pid));
      continue;
    }
    ASSERT_TRUE(n < 0 && errno == EAGAIN) << std::strerror(errno);
    // A server that still reads takes more within moments.
    pollfd p{in[1], POLLOUT, 0};
    // Zero means that the pipe stayed full for the whole wait, 3 seconds or 10 in a sanitizer
    // build, and that counts as stalled. Any other result goes back to writing.
    if (::poll(&p, 1, test::kSanitized ? 10000 : 3000) == 0) {
      stalled = true;
      break;
    }
  }
  // The loop samples memory only at every 1024th ping, about once per megabyte, so the state at
  // the stall needs a reading of its own.
  peak = std::max(peak, resident_bytes(pid));
  EXPECT_TRUE(stalled) << "all " << sent << " bytes were taken while nothing was read";
  EXPECT_LT(peak, kCeiling) << "after " << sent << " bytes sent";

  // Once its answers are read, every line it took is answered, in order.
  std::thread reader([&] {
    // Draining runs beside the writing below. With both pipes full, a single thread that wrote
    // first would wait for a server that is itself waiting to be read.
    char buf[65536];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;)
      if (n > 0)
        answered.append(buf, static_cast<size_t>(n));
      else if (errno != EINTR)
        break;
  });
  // Clears O_NONBLOCK, so the remaining write waits for room instead of failing while the server
  // catches up.
  ASSERT_EQ(::fcntl(in[1], F_SETFL, 0), 0);
  for (size_t done = 0; done < pending.size();) {
    ssize_t n = ::write(in[1], pending.data() + done, pending.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(in[1]);
  // The reader ends when the server exits and the last writing end of the output closes, which
  // follows from closing its input above. `answered` may be used only after this.
  reader.join();
  ::close(out[0]);
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::vector<std::string> got = lines_of(answered);
  // One answer for each ping made, the stalled one included. As the ids count up from 1, the last
  // answer must carry the id `lines`.
  ASSERT_EQ(got.size(), lines);
  EXPECT_EQ(got.back(), fmt::format(R"({{"id":{},"jsonrpc":"2.0","result":{{}}}})", lines));
}

}  // namespace
}  // namespace bramblekey::cli::cmd::mcp
