#include "serve.hpp"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <iostream>
#include <memory>

#include <fmt/core.h>

#include "cli/cmd/inbox/routes.hpp"
#include "cli/cmd/inbox/server.hpp"
#include "cli/inbox_auth.hpp"
#include "cli/notify.hpp"
#include "cli/util.hpp"
#include "core/config.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::inbox {

int serve(const InboxArgs& args) {
  util::App app = util::App::open();
  const std::uint16_t port = args.port.value_or(app.config.inbox_port);

  int err = 0;
  auto listener = Listener::open(port, err);
  if (!listener) {
    if (err == EADDRINUSE) {
      // Only this home's own inbox makes a second start needless; anything
      // else on the port means no inbox is serving it.
      config::Config probed = app.config;
      probed.inbox_port = port;
      if (notify::inbox_state(probed) == notify::InboxState::Running) {
        notify::report_listening(port);
        std::cerr << fmt::format("inbox already running on {}\n", port);
        return 0;
      }
      std::cerr << fmt::format(
          "bramblekey: port {} is held by another process — it failed the inbox ownership "
          "check, so no inbox was started.\nStop that process or set inbox_port in {}.\n",
          port, text::for_terminal(config::config_path()));
      return 1;
    }
    std::cerr << fmt::format("bramblekey: cannot listen on 127.0.0.1:{}: {}\n", port,
                             sys_error(err).what());
    return 1;
  }
  const std::uint16_t bound = listener->local_port().value_or(port);

  std::optional<inbox_auth::Tokens> started;
  try {
    started = inbox_auth::Tokens::start();
  } catch (const std::exception& e) {
    std::cerr << "bramblekey: cannot mint the inbox session: " << text::for_terminal(e.what())
              << "\n";
    return 1;
  }
  inbox_auth::Tokens& tokens = *started;
  std::cerr << fmt::format("bramblekey inbox → http://127.0.0.1:{}/\n", bound);
  std::cerr.flush();

  // The proof is answered by the reader that read it, so an inbox whose main
  // loop is busy (a provider check can take seconds) still proves itself.
  // Shared with the readers, which may outlive this call by a little.
  auto proof = std::make_shared<Secret>(tokens.proof_key().clone());
  Server server(std::move(*listener), [proof, bound](Request& r) {
    return answer_on_reader(r, Site{bound, proof->view()});
  });

  notify::report_listening(bound);

  LoopOptions opts;
  opts.keep = args.keep;
  auto may_exit = [&app] {
    try {
      app.db.expire_overdue();
    } catch (const std::exception&) {
      // The listing below decides.
    }
    try {
      return app.db.list_tasks(std::nullopt, true).empty();
    } catch (const std::exception&) {
      // An index that cannot be read keeps no card waiting on this inbox.
      return true;
    }
  };
  MainState state{app, tokens};
  auto serve_one = [&](Request& r) {
    tokens.follow_session();
    answer_on_main(r, Site{bound, tokens.proof_key().view()}, state);
  };
  return run_loop(server, opts, serve_one, may_exit, std::cerr);
}

void declare_options(CLI::App& sub, InboxArgs& args) {
  auto port = std::make_shared<std::uint16_t>(0);
  CLI::Option* port_opt = sub.add_option("--port", *port)->type_name("PORT");
  sub.add_flag("--keep", args.keep, "Never auto-exit");
  // Whether a port was given is known once the whole line is parsed.
  sub.callback([&args, port, port_opt] {
    if (port_opt->count() > 0) args.port = *port;
  });
}

}  // namespace bramblekey::cli::cmd::inbox
