/*
 * Builds the tools/list answer: a JSON array with a name, a description and an input schema for
 * each tool. Small helpers make the repeated schema pieces, and tools() puts them together afresh
 * on each call, with no shared state. The schemas only tell the client what to send; nothing here
 * checks arguments, so a change to what a tool accepts has to be made in its reader as well.
 */
#include "tools.hpp"

#include "core/need/request.hpp"

namespace bramblekey::cli::cmd::mcp {
namespace {

// For members whose name says enough; the description key is left out, not sent empty.
json text_arg() {
  return json{{"type", "string"}};
}
json text_arg(const char* description) {
  return json{{"type", "string"}, {"description", description}};
}
// In nlohmann json a braced list of key and value pairs becomes an object, so `items` is {"type":
// "string"} and not a list.
json text_list() {
  return json{{"type", "array"}, {"items", {{"type", "string"}}}};
}

// `properties` must be a JSON object even for a tool without arguments. Callers pass
// json::object() for that, because empty braces would give null.
json tool(const char* name, const char* description, json properties,
          std::optional<const char*> required) {
  json schema{{"type", "object"}, {"properties", std::move(properties)}};
  // Takes one required name at most. With "task_id" the schema gets ["task_id"]; with none the key
  // is absent. The explicit array is needed because the schema wants a list even for a single
  // name.
  if (required) schema["required"] = json::array({*required});
  return json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

}  // namespace

// The client sees the tools in the order written here. The server's instructions name several of
// them, so a renamed tool must be changed there too.
json tools() {
  // These members are the ones read_specs reads, and only `name` is required in both. read_specs
  // also takes an entry as a list of three to six fields, a form this schema does not mention. The
  // item is built first so that it can be moved into the secrets_request schema below.
  json secret_item{{"type", "object"},
                   {"required", json::array({"name"})},
                   {"properties",
                    {{"name", text_arg("Env var name, e.g. OPENAI_API_KEY")},
                     {"why", text_arg("Why it is needed (shown to the user)")},
                     {"url", text_arg("Where to get it, if you know")},
                     {"steps", text_list()},
                     {"pattern", text_arg("Regex the value must match")},
                     {"identity", text_arg("Identity label (work/personal), optional")}}}};
  // The limit of 30 seconds is plain text and a plain number in these entries, while the pending
  // note of secrets_request prints kMaxTimeout, so a new cap has to be written here by hand. A
  // blocking secrets_request stops waiting 6 seconds before its timeout to leave time for the
  // reply: with 30 it waits until 24 seconds after the call began. `maxItems` comes from the need
  // module's constant and follows it without an edit.
  return json::array({
      tool("secrets_request",
           "Get one or more secrets (API keys, tokens, connection strings) for the current "
           "project. If the user already has it, it is written to the project's env file "
           "immediately. If not, the user is notified and asked to acquire it themselves; keep "
           "working and call task_check later. Never returns secret values.",
           {{"secrets",
             {{"type", "array"},
              {"minItems", 1},
              {"maxItems", need::kMaxNames},
              {"items", std::move(secret_item)}}},
            {"blocking",
             {{"type", "boolean"},
              {"description",
               "Wait (at most 30 s) for the user instead of returning pending. Default false. "
               "Only when nothing else can proceed; otherwise keep working and call "
               "task_check."}}},
            {"timeout_s",
             {{"type", "integer"},
              {"default", 30},
              {"description",
               "Seconds to wait when blocking; capped at 30 so your client does not time out. If "
               "still pending, call task_check with the task_id."}}}},
           "secrets"),
      tool("human_request",
           "Ask the user to do something only a human can do (add a DNS record, flip a dashboard "
           "setting, create an OAuth client, accept terms). Returns a task id; call task_check to "
           "see when it's done. Whatever the user types on the card \u2014 a text answer, or the "
           "reason for declining \u2014 comes back to you verbatim in `note`; it is for answers, "
           "never for secrets (those go through secrets_request).",
           {{"title", text_arg()},
            {"why", text_arg()},
            {"url", text_arg()},
            {"steps", text_list()},
            {"expects",
             {{"type", "string"},
              {"enum", json::array({"confirm", "text"})},
              {"default", "confirm"}}},
            {"blocking", {{"type", "boolean"}}},
            {"timeout_s",
             {{"type", "integer"},
              {"default", 30},
              {"description",
               "Capped at 30; if still pending, call task_check with the task_id \u2014 do not "
               "call human_request again."}}}},
           "title"),
      tool("task_check",
           "Check the status of a task (pending | answered | denied | expired). For secret tasks, "
           "answered means the value is now in the env file.",
           {{"task_id", text_arg()}}, "task_id"),
      tool("task_list", "List open tasks for this project.", json::object(), std::nullopt),
      tool("secrets_list",
           "List the names (never values) of secrets this directory already received or was "
           "granted. It does not reveal the rest of the stash: just call secrets_request for what "
           "the project needs.",
           json::object(), std::nullopt),
      tool("secrets_report_invalid",
           "Report that a provider rejected a key bramblekey injected for this project (HTTP 401, "
           "or the provider's documented invalid-key status) after confirming your own request "
           "was well-formed. 403 is not a dead key: it is a live key without permission for that "
           "call \u2014 tell the user which scope is missing instead. bramblekey verifies the key "
           "itself where it can; if it is dead, the next secrets_request asks the user for a "
           "replacement once. Always returns ok for a key name it could have injected, whether or "
           "not the key turns out dead. Do not call for 400/404/422, or for keys you did "
           "not obtain through secrets_request. Never ask the user to rotate a key in chat.",
           {{"name", text_arg()},
            {"identity", text_arg()},
            {"status", {{"type", "integer"}, {"description", "HTTP status the provider returned"}}},
            {"message", text_arg("Provider error text; accepted but never stored")}},
           "name"),
  });
}

}  // namespace bramblekey::cli::cmd::mcp
