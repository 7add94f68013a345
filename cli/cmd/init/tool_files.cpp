/*
 * Reads other programs' files under one set of limits and hashes their contents, so that undo can
 * tell whether a file is still as init left it.
 */
#include "tool_files.hpp"

#include <fmt/core.h>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/reader.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::init {

std::optional<std::string> read_tool_file(const std::filesystem::path& path) {
  reader::ReadRules rules;
  rules.follow_link = true;
  std::optional<Secret> content;
  try {
    content = reader::read_small_file(path, rules);
  } catch (const Error& e) {
    // One message: the "left … untouched" lines show only the outermost.
    throw Error::format("reading {}: {}", text::lossy_utf8(path), e.full());
  }
  // None means missing, while an empty file gives an empty string; undo puts the copy back only
  // for the first without looking further.
  if (!content) return std::nullopt;
  return std::string(content->view());
}

std::string fingerprint(std::string_view bytes) {
  return crypto::sha256_hex(bytes);
}

// A read error and a missing file both give none, so callers cannot tell them apart.
std::optional<std::string> fingerprint_of(const std::filesystem::path& path) {
  try {
    if (std::optional<std::string> now = read_tool_file(path)) return fingerprint(*now);
  } catch (const Error&) {
  }
  return std::nullopt;
}

}  // namespace bramblekey::cli::cmd::init
