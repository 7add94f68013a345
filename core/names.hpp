// The names and identities a key may be kept under. A request refuses
// anything else, and whatever is stored for a later request (a bundle, an
// env file being imported, a binding) must pass the same test.
#pragma once

#include <string_view>

namespace bramblekey::names {

// 1 to 128 bytes: an ASCII letter or "_", then ASCII letters, digits or "_".
bool valid_name(std::string_view name);
// 1 to 64 bytes of ASCII letters, digits, "-" or "_".
bool valid_identity(std::string_view identity);
// A stash key a request could ask for: a valid name, "@", a valid identity.
bool valid_key(std::string_view key);

// Throw the refusals a request gives for a name or an identity that fails
// the tests above.
void check_name(std::string_view name);
void check_identity(std::string_view identity);

}  // namespace bramblekey::names
