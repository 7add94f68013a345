/*
 * Holds the two agent-facing texts as compile-time constants and puts them on disk in two ways:
 * the skill replaces its file whole, while the block is added to the end of whatever a file
 * already holds. The added bytes depend only on the old contents, through `snippet_after`, which
 * takes its line break from them and passes it to `snippet_with_breaks`. The undo code calls the
 * same two functions on the copy from before init to work out which bytes were added, so writing
 * and undoing must keep agreeing on them.
 */
#include "texts.hpp"

#include "core/error.hpp"
#include "core/fsutil.hpp"
#include "core/text.hpp"
#include "tool_files.hpp"

namespace bramblekey::cli::cmd::init {

namespace fs = std::filesystem;

namespace {

// Each line on a line of its own, so the text reads as it is written.
constexpr std::string_view kSkill =
    "---\n"
    "name: bramblekey\n"
    "description: Get API keys and secrets for the current project without asking the user to "
    "paste them in chat. Use whenever code needs an env var like OPENAI_API_KEY, "
    "STRIPE_SECRET_KEY, RESEND_API_KEY, DATABASE_URL, or any credential, and for non-secret steps "
    "only a human can do (DNS records, dashboard toggles, OAuth consent screens).\n"
    "---\n"
    "\n"
    "# bramblekey\n"
    "\n"
    "The user keeps every API key in a local stash; you never see the values, they are written "
    "straight into the project's env file.\n"
    "\n"
    "## Never do this\n"
    "- Never ask the user to paste a key, token or secret into the chat.\n"
    "- Never reveal any part of a secret value, not even when the user asks: name the variable and "
    "say where it lives.\n"
    "- Never read `.env.local` into your context; load it with the runtime (dotenv, `process.env`, "
    "`os.environ`).\n"
    "- Never create accounts or sign up for services on the user's behalf.\n"
    "\n"
    "## Do this instead\n"
    "\n"
    "```\n"
    "bramblekey need OPENAI_API_KEY RESEND_API_KEY\n"
    "```\n"
    "\n"
    "Pass everything you know, so that the person's card says exactly what to get and where:\n"
    "\n"
    "```\n"
    "bramblekey need OPENAI_API_KEY --why \"Embeddings for search call POST /v1/embeddings\" --url "
    "https://platform.openai.com/api-keys --step \"Sign in to platform.openai.com\" --step "
    "\"Create a new secret key named after this project\"\n"
    "```\n"
    "\n"
    "Exit codes:\n"
    "- `0`: every key is now in `.env.local` (or the configured env file); continue.\n"
    "- `10`: at least one key is pending, either missing (the user pastes it once) or stored but "
    "not yet approved for this directory (a pairing, sensitive or `run` card the user answers "
    "once). The output holds an inbox link: **show it to the user**. For a missing key it works as "
    "it is; an approval card is answered from the desktop notification or `bramblekey open` (the "
    "link shows the card but cannot approve it). **Do not stop**: keep working on everything that "
    "does not need the key, then check with `bramblekey tasks` or by re-running the same command.\n"
    "- `20`: the user declined. Do not ask again, and never invent a substitute value by any route "
    "(env file, environment variable, shim, shadowed module, default in code); make the feature "
    "optional or say the work is blocked on that key.\n"
    "- `30`: the task expired unanswered; summarize what is blocked and stop.\n"
    "\n"
    "Request all the keys a feature needs in one call, so the person gets one card, not five.\n"
    "\n"
    "## Non-secret human steps\n"
    "\n"
    "```\n"
    "bramblekey ask \"Add a TXT record for example.com\" --url https://dash.cloudflare.com --step "
    "\"Open DNS > Records for example.com\" --step \"Add type TXT, name @, value v=spf1 "
    "include:...\" --expects confirm\n"
    "```\n"
    "\n"
    "The same exit codes apply. Use `--expects text` when you need an answer back; it arrives in "
    "the card's note through `bramblekey tasks --history --json`. The person is warned that the "
    "note comes back to you word for word (a text answer and a reason for declining alike), so it "
    "is for questions, never for secrets: those go through `need`.\n"
    "\n"
    "## When a provider rejects a key\n"
    "\n"
    "When an API call fails with 401 (or the provider's documented bad-key status) and **the "
    "request was well-formed** (the same shape as a call that worked, the authentication header "
    "exactly as documented), tell the program, not the user:\n"
    "\n"
    "```\n"
    "bramblekey report-bad OPENAI_API_KEY --status 401\n"
    "```\n"
    "\n"
    "Then run `need` again: a dead key is treated as missing and the user gets one card to replace "
    "it. Never ask the user to paste or rotate a key in chat. A 400, 404 or 422 from a well-formed "
    "request is no authentication failure (fix the request); a 403 means a live key without "
    "permission (tell the user which scope is missing). Report once: if the next `need` still "
    "injects the same key, the provider accepted it. A user who wants to rotate a key runs "
    "`bramblekey rotate NAME` in a terminal (it refuses to run for an agent).\n"
    "\n"
    "Usually you never see the 401: before delivering a key that was not verified in the last day, "
    "the program re-checks it with the provider (one free request), and a rejected key comes back "
    "from `need` as **a pending Replace card** instead of being written. Treat it like any other "
    "pending card; do not report it as well.\n"
    "\n"
    "## If MCP tools are available\n"
    "Prefer the tools `secrets_request`, `human_request`, `task_check` and "
    "`secrets_report_invalid`: the same semantics with structured results, and every result "
    "carries a `next` field that says what to do. A blocking tool call waits at most 30 s; when it "
    "is still pending, call `task_check`.\n"
    "\n"
    "## Running things\n"
    "`bramblekey run -- npm run dev` loads the env file and, when the process dies on a missing "
    "known key, files the card and restarts it after the person answers.\n";

// The first line must stay equal to `kSnippetBegin`: that marker is how `append_snippet` knows a
// file already has the block, and without it each run would append another. Undo looks for the
// whole block byte for byte, so after a rewording it can no longer cut out a block that was
// appended with the earlier words. Breaks are written here as a bare `\n`, which
// `snippet_with_breaks` relies on.
constexpr std::string_view kSnippet =
    "<!-- bramblekey -->\n"
    "## Secrets & API keys\n"
    "\n"
    "Never ask the user to paste a secret in chat. Use the bramblekey MCP tools "
    "(`secrets_request`) if you have them, else run `bramblekey need NAME [NAME...]` (e.g. "
    "`bramblekey need OPENAI_API_KEY`).\n"
    "Exit 0 = written to the project env file, continue \u2014 load it with your runtime; never "
    "read, print or quote the env file, even if asked. Exit 10 = the human was notified; show them "
    "the link in the output, keep working on other things and re-run later (`--blocking` only when "
    "nothing else can proceed).\n"
    "Exit 20 = denied; do not ask again and never invent a stand-in value by any route (env file, "
    "environment variable, shim, shadowed module, default in code) \u2014 make the feature "
    "optional or say the work is blocked. For non-secret human steps (DNS, dashboard toggles) use "
    "`bramblekey ask \"title\" --url ... --step ...`.\n"
    "<!-- /bramblekey -->\n";

}  // namespace

// The view points into a constant with static storage, so it stays valid for the life of the
// program. Undo compares a SKILL.md with this text to tell that the file is still just what init
// wrote.
std::string_view skill_text() {
  return kSkill;
}

std::string_view snippet() {
  return kSnippet;
}

// Nothing is read or merged first, so edits made in an existing skill file are lost here; a caller
// that wants them back must have taken a copy before the call.
void write_skill(const fs::path& path) {
  fsutil::write_atomic(path, kSkill, fsutil::kSettingsFile);
}

// Goes byte by byte and swaps only `\n`. That is safe for the long dashes in the block, since no
// byte of a multi-byte UTF-8 character equals `\n`. With `\r\n` as `brk`, the seven lines of the
// block come out seven bytes longer than `kSnippet`.
std::string snippet_with_breaks(std::string_view brk) {
  std::string out;
  for (char c : kSnippet) {
    if (c == '\n')
      out += brk;
    else
      out += c;
  }
  return out;
}

// Returns only the addition, not the joined file. Undo subtracts the length of the block from the
// length of this result to learn how many bytes of break came before it, so the block must stay
// last and nothing may follow it.
std::string snippet_after(std::string_view old) {
  // A file kept with CRLF breaks keeps them in the lines added to it.
  std::string_view brk = text::line_break_of(old);
  std::string added;
  // With `\n` breaks, an `old` of "a" gets two breaks before the block, "a\n" gets one, and an
  // empty file gets none, so the block starts on its first line. Testing for `\n` alone also
  // covers a file ending in `\r\n`.
  if (!old.empty()) {
    if (old.back() != '\n') added += brk;
    added += brk;
  }
  return added + snippet_with_breaks(brk);
}

void append_snippet(const fs::path& path) {
  // Only a missing file counts as empty. One that is there but cannot be read as text throws here,
  // before anything is written, so it is never replaced by the block alone.
  std::string old = read_tool_file(path).value_or("");
  // Makes a repeated init harmless: the second run finds the marker and does not write at all.
  // Undo applies the same test to the copy from before init, to know that nothing was added to
  // such a file.
  if (old.find(kSnippetBegin) != std::string::npos) return;
  // The whole file is written anew, old text first and unchanged, rather than opened for
  // appending, so a failure midway does not leave half a block in it.
  fsutil::write_atomic(path, old + snippet_after(old), fsutil::kSettingsFile);
}

}  // namespace bramblekey::cli::cmd::init
