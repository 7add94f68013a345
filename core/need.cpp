#include "need.hpp"

#include "text.hpp"

namespace bramblekey::need {

std::string clean_agent(std::string_view label) {
  constexpr size_t kMax = 48;
  std::string kept;
  for (char c : label) {
    if (kept.size() == kMax) break;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '-' || c == '.' || c == '_';
    if (ok) kept += c;
  }
  std::string out(text::trim(kept));
  return out.empty() ? "agent" : out;
}

}  // namespace bramblekey::need
