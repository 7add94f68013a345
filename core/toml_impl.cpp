// toml++'s implementation, compiled once here. Everywhere else its header
// gives declarations only (TOML_HEADER_ONLY=0), which halves the time each
// file that reads or edits TOML takes to compile.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
