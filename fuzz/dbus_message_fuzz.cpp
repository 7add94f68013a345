// Messages from the bus: whatever bytes arrive, the reader either refuses
// them with an Error or gives a message that keeps every promise the
// keyring relies on, and that our writer puts back into bytes that read the
// same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/platform/dbus.hpp"

namespace dbus = bramblekey::platform::dbus;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size >= 16) {
    try {
      size_t n = dbus::frame_length(input.substr(0, 16));
      check(n >= 16 && n <= dbus::kMaxMessage);
    } catch (const bramblekey::Error&) {
    }
  }

  dbus::Message m;
  try {
    m = dbus::parse(input);
  } catch (const bramblekey::Error&) {
    return 0;
  }
  check(dbus::frame_length(input) == size);
  check(m.serial != 0);
  check(dbus::valid_signature(m.signature()));
  if (!m.path.empty()) check(dbus::valid_object_path(m.path));
  if (m.type == dbus::Type::MethodReturn || m.type == dbus::Type::Error) check(m.reply_serial != 0);

  bramblekey::Secret again = dbus::serialize(m);
  dbus::Message back = dbus::parse(again.view());
  check(back.type == m.type && back.flags == m.flags && back.serial == m.serial);
  check(back.reply_serial == m.reply_serial && back.path == m.path &&
        back.interface == m.interface && back.member == m.member &&
        back.error_name == m.error_name && back.destination == m.destination &&
        back.sender == m.sender);
  check(back.body == m.body);
  return 0;
}
