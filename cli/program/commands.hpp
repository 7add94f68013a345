// The command table and the dispatch: the program's name, version and help
// texts, one row per command, and the step from a parsed command line to a
// handler's exit status.
#pragma once

#include <exception>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace bramblekey::cli::program {

// A handler bound to its parsed options: returns the exit code or throws.
using Runner = std::function<int()>;

// Whether the program's help lists a command (a hidden one still runs).
enum class Listing : bool { Listed, Hidden };

class Command;

// The row of a command. A handler that takes an options record gets it once
// the line is parsed; the record's own `declare_options(CLI::App& sub,
// Record& record)`, declared beside it in the command's file, puts the options
// on the subcommand. A handler that takes nothing has no options.
template <typename Handler>
Command command(const char* word, const char* help, Handler handler,
                Listing listing = Listing::Listed);
// The same for a handler that takes nothing, so that its name may also name
// overloads that print elsewhere.
Command command(const char* word, const char* help, int (*handler)(),
                Listing listing = Listing::Listed);

// One row of the table. Only `command` makes one, so every command is
// registered the same way: a word, its help, and a handler whose options are
// declared in the command's own file.
class Command {
 public:
  const char* word() const { return word_; }
  const char* help() const { return help_; }
  bool hidden() const { return listing_ == Listing::Hidden; }
  // Declares the command's options on its subcommand and returns the runner
  // that calls the handler with them once parsing is done.
  Runner declare(CLI::App& sub) const { return declare_(sub); }

 private:
  Command(const char* word, const char* help, Listing listing,
          std::function<Runner(CLI::App&)> declare)
      : word_(word), help_(help), listing_(listing), declare_(std::move(declare)) {}

  template <typename Handler>
  friend Command command(const char*, const char*, Handler, Listing);

  const char* word_;
  const char* help_;
  Listing listing_;
  std::function<Runner(CLI::App&)> declare_;
};

namespace detail {

// The options record a handler takes: its one parameter, by value or by
// reference.
template <typename Handler>
struct options_of : options_of<decltype(&Handler::operator())> {};
template <typename Args>
struct options_of<int (*)(Args)> {
  using type = std::remove_cvref_t<Args>;
};
template <typename Class, typename Args>
struct options_of<int (Class::*)(Args) const> {
  using type = std::remove_cvref_t<Args>;
};

}  // namespace detail

template <typename Handler>
Command command(const char* word, const char* help, Handler handler, Listing listing) {
  if constexpr (std::is_invocable_r_v<int, Handler&>) {
    return Command(word, help, listing, [handler](CLI::App&) -> Runner { return handler; });
  } else {
    using Record = typename detail::options_of<Handler>::type;
    return Command(word, help, listing, [handler](CLI::App& sub) -> Runner {
      auto record = std::make_shared<Record>();
      declare_options(sub, *record);
      return [record, handler] { return handler(std::move(*record)); };
    });
  }
}

inline Command command(const char* word, const char* help, int (*handler)(), Listing listing) {
  return command<int (*)()>(word, help, handler, listing);
}

// Every built command, in the table's order.
const std::vector<Command>& command_table();

// Parses `argv` against `table` and runs the chosen command. Usage errors and
// help go where the parser puts them; a handler's error becomes the error line
// on `err` and status 1.
int dispatch(const std::vector<Command>& table, int argc, const char* const* argv,
             std::ostream& out, std::ostream& err);

// "bramblekey: error: message: cause: cause"
std::string error_line(const std::exception& e);

}  // namespace bramblekey::cli::program
