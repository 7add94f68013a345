#include "asking.hpp"

#include <iterator>

#include "cli/announce.hpp"
#include "core/need/request.hpp"
#include "core/need/wait.hpp"

namespace bramblekey::asking {

need::Result request(util::App& app, const std::filesystem::path& project, std::string_view agent,
                     const std::vector<need::Wanted>& wanted, const need::Mode& mode,
                     need::Budget& budget, const Steps& steps) {
  // The person is told of the cards before anyone waits on them.
  need::Mode deciding = mode;
  deciding.blocking = false;
  tasks::Ctx ctx{tasks::Probe::Live{}, app.config, app.db, *app.stash};
  need::Result r = need::request(ctx, project, agent, wanted, deciding, budget);
  if (steps.decided) steps.decided(r);
  // Nothing pending: the inbox is neither started nor asked.
  if (!r.any_pending()) return r;

  announce::pending(app, project, agent, r.outcomes);
  if (steps.announced) steps.announced(r);
  std::optional<std::chrono::milliseconds> wait = steps.wait_for ? steps.wait_for() : std::nullopt;
  if (wait) {
    std::vector<need::Failure> later = need::wait(ctx, project, r.outcomes, *wait);
    r.failures.insert(r.failures.end(), std::make_move_iterator(later.begin()),
                      std::make_move_iterator(later.end()));
  }
  return r;
}

}  // namespace bramblekey::asking
