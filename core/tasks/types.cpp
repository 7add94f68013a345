/*
 * Turns a probe into a verdict on a key, an approval group into what its card expects, and the
 * outcome of an answer into a result whose unset fields keep their defaults.
 */
#include "types.hpp"

namespace bramblekey::tasks {

std::optional<validate::Liveness> Probe::run(const registry::Check& check, const Secret& value,
                                             std::chrono::milliseconds timeout) const {
  if (std::holds_alternative<Skip>(v_)) return std::nullopt;
  if (const Custom* c = std::get_if<Custom>(&v_)) {
    // Calling an empty std::function would throw, so a custom probe without one gives no verdict.
    if (!c->fn) return std::nullopt;
    return c->fn(check, value, timeout);
  }
  return validate::liveness(check, value, timeout);
}

db::Expects group_expects(ApprovalGroup g) {
  switch (g) {
    case ApprovalGroup::Pairing:
      return db::Expects::Pairing;
    case ApprovalGroup::Sensitive:
      return db::Expects::Sensitive;
    case ApprovalGroup::Once:
      return db::Expects::Once;
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return db::Expects::Pairing;
}

// `replaced_env_value` is not a parameter: it stays false unless set on the returned result.
AnswerResult AnswerResult::stored(std::optional<fs::path> written_to,
                                  std::optional<RotationReport> rotation,
                                  std::optional<validate::Liveness> liveness, bool sensitive) {
  AnswerResult r;
  r.kind = Kind::Stored;
  r.written_to = std::move(written_to);
  r.rotation = std::move(rotation);
  r.liveness = std::move(liveness);
  r.sensitive = sensitive;
  return r;
}

AnswerResult AnswerResult::approved(std::vector<std::string> injected,
                                    std::vector<std::string> rejected,
                                    std::vector<stash::BadEntry> unusable) {
  AnswerResult r;
  r.kind = Kind::Approved;
  r.injected = std::move(injected);
  r.rejected = std::move(rejected);
  r.unusable = std::move(unusable);
  return r;
}

}  // namespace bramblekey::tasks
