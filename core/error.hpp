// The one error type of the program: a message with a chain of causes.
//
// Every fallible operation throws `bramblekey::Error`, with context added on the way out
// (`with_context`, `Error::context`): "writing /p/.env.local: Permission denied". Messages quote
// outside text as it is; a terminal is shown the whole chain through cli::util::error_text, at the
// error line that ends a command and beside a result that stands (cli::util::tell_failure).
#pragma once

#include <fmt/core.h>

#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace bramblekey {

class Error : public std::exception {
 public:
  // The failures a caller may answer in a way of its own rather than by
  // passing the text on. The kind stays with the error as context is added.
  enum class Kind {
    plain,
    // A shared file stayed held by another of the program's processes for
    // as long as this one waits: nothing is wrong with it, and the same
    // command run again later can succeed.
    busy,
  };

  explicit Error(std::string message) : chain_{std::move(message)} { join(); }
  // An error whose outer message is `message`, caused by `cause`.
  Error(std::string message, std::string cause) : chain_{std::move(message), std::move(cause)} {
    join();
  }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Adds an outer context message; returns *this so it can be rethrown.
  Error& context(std::string message);

  Kind kind() const { return kind_; }
  Error& set_kind(Kind kind) {
    kind_ = kind;
    return *this;
  }

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The causes below the outermost message.
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  // The innermost message (the root cause).
  const std::string& root() const { return chain_.back(); }

  // "message: cause: cause", the form of the error line.
  const std::string& full() const { return full_; }
  // Kept whole beside the chain, so that what() never allocates: it may be
  // called where an allocation failure could not be reported.
  const char* what() const noexcept override { return full_.c_str(); }

 private:
  void join();

  std::vector<std::string> chain_;
  std::string full_;
  Kind kind_ = Kind::plain;
};

// An error for a failed system call: the operating system's text for `err`.
Error sys_error(int err);
// The same, wrapped in a context message.
Error sys_error(int err, std::string context);

// Runs `work`; an error escaping it gets `message` as its outer context.
// Non-program exceptions (std::exception) are turned into an Error with their
// text as the cause.
template <typename F>
auto with_context(std::string message, F&& work) -> std::invoke_result_t<F> {
  try {
    return std::forward<F>(work)();
  } catch (Error& e) {
    e.context(std::move(message));
    throw;
  } catch (const std::exception& e) {
    throw Error(std::move(message), e.what());
  }
}

}  // namespace bramblekey
