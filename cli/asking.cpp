#include "asking.hpp"

#include <iterator>

#include "cli/announce.hpp"
#include "core/need/request.hpp"
#include "core/need/wait.hpp"

namespace bramblekey::cli::asking {

need::Result request(util::App& app, const std::filesystem::path& project, std::string_view agent,
                     const std::vector<need::Wanted>& wanted, const need::Mode& mode,
                     need::Budget& budget, const Steps& steps) {
  tasks::Ctx ctx{tasks::Probe::Live{}, app.config, app.db, *app.stash};
  need::Result r = need::request(ctx, project, agent, wanted, mode, budget);
  if (steps.decided) steps.decided(r);
  // Nothing pending: the inbox is neither started nor asked.
  if (!r.any_pending()) return r;

  // The person is told of the cards before anyone waits on them.
  announce::pending(app, project, agent, r.outcomes);
  if (steps.announced) steps.announced(r);
  if (auto until = steps.wait_until ? steps.wait_until() : std::nullopt) {
    std::vector<need::Failure> later = need::wait(ctx, project, r.outcomes, need::Pace{*until});
    r.failures.insert(r.failures.end(), std::make_move_iterator(later.begin()),
                      std::make_move_iterator(later.end()));
  }
  return r;
}

}  // namespace bramblekey::cli::asking
