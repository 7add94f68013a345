// Opens a page in the person's default browser.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bramblekey::cli::platform::browser {

// Shows `html` in the default browser without putting it on any command line
// (where every local user can read it): the page goes to a file only we can
// read, in the runtime directory when it is ours and private, else in
// `fallback_dir`, and xdg-open is handed that file's path. The file is
// removed before this returns: once the opener has exited and the browser
// has had a moment to read it, or after a few seconds when the opener stays
// (some desktops keep it until the browser closes). Returns why no browser
// was handed the page (it could not be written, the opener could not be
// started or it failed), for the person to open the link by hand; none when
// the opener took it.
std::optional<std::string> show_private_page(std::string_view html,
                                             const std::filesystem::path& fallback_dir);

// The runtime directory ($XDG_RUNTIME_DIR) when it is an absolute path to a
// directory of ours that no one else may enter.
std::optional<std::filesystem::path> private_runtime_dir();

}  // namespace bramblekey::cli::platform::browser
