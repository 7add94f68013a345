// The env-file readers that apps use, as they run them: python-dotenv
// (Debian's, under /usr/bin/python3) and node's dotenv (tests/dotenv-node).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.hpp"

namespace bramblekey::test {

// What each reader reads for `name` from `file`, by the reader's program;
// "(not read)" when it reads no text for it. A reader that fails to run
// fails the test.
inline std::map<std::string, std::string> read_by_apps(const std::filesystem::path& file,
                                                       const std::string& name) {
  const std::vector<std::vector<std::string>> readers = {
      {"/usr/bin/python3", "-c",
       "import json, sys\nfrom dotenv import dotenv_values\n"
       "print(json.dumps(dotenv_values(sys.argv[1])))"},
      {"node", std::string(BRAMBLEKEY_SOURCE_DIR) + "/tests/dotenv-node/read.js"}};
  std::map<std::string, std::string> out;
  for (std::vector<std::string> argv : readers) {
    argv.push_back(file.string());
    ProcessResult r = run_process(argv);
    EXPECT_EQ(r.status, 0) << argv.front() << ": " << r.err
                           << " (scripts/setup --tests installs the readers)";
    if (r.status != 0) continue;
    nlohmann::json read = nlohmann::json::parse(r.out);
    out[argv.front()] = read.contains(name) && read[name].is_string()
                            ? read[name].get<std::string>()
                            : std::string("(not read)");
  }
  return out;
}

}  // namespace bramblekey::test
