// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications) on the user's session bus.
#pragma once

#include <chrono>
#include <string>

namespace bramblekey::cli::platform::desktop {

struct DesktopNote {
  std::string app_name;
  std::string title;
  std::string body;  // plain text; escaped here when the server reads markup
  int timeout_ms = -1;
  // Shown on a line of its own under the body, as a link the person can
  // click where the server follows links; none when empty.
  std::string link;
};

// Hands `note` to the notification service and returns without waiting for
// it to be shown. Connects only to a session bus that is already known (its
// address in the environment, or the bus socket in the runtime directory);
// never starts one. Returns false when the note could not be handed over.
// Never throws and prints nothing.
//
// Asking for the server's capabilities is the only round trip, and handing
// the note over a write to a local socket: a bus or server that takes longer
// than `wait` for either is not waited for.
inline constexpr std::chrono::milliseconds kNoteWait{1000};
bool show_notification(const DesktopNote& note, std::chrono::milliseconds wait = kNoteWait);

}  // namespace bramblekey::cli::platform::desktop
