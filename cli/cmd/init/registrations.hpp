// The program's registration as an MCP server with each agent tool found in
// the user's home: written into the tool's JSON or TOML configuration, or,
// for Claude Code with its `claude` program on PATH, made by that program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "manifest.hpp"

namespace bramblekey::cli::cmd::init {

namespace fs = std::filesystem;

// Whether PATH names a directory holding a regular file called "claude".
bool which();

// The `claude` program's three command lines; true when it ran and exited 0.
bool claude_get();
bool claude_add(const std::string& program, const std::optional<std::string>& home_var);
bool claude_remove();

// Sets mcpServers.bramblekey in a JSON configuration file, `typed` adding
// "type": "stdio". The file is rewritten with sorted keys.
void merge_mcp_json_typed(const fs::path& path, const std::string& program, bool typed,
                          const std::optional<std::string>& home_var);
// Sets the table mcp_servers.bramblekey in Codex's config.toml, keeping every
// other byte of the file.
void merge_codex_toml(const fs::path& path, const std::string& program,
                      const std::optional<std::string>& home_var);

struct AgentInputs {
  std::string program;
  fs::path home;
  std::optional<std::string> home_var;
};

// Registers with every agent tool found under `in.home`, printing a line per
// tool, and returns the files it wrote in order. Throws only for the
// failures that must stop `init` (the skill, the record around the `claude`
// program, the Codex AGENTS.md).
std::vector<fs::path> register_agents(Manifest& record, const AgentInputs& in);

}  // namespace bramblekey::cli::cmd::init
