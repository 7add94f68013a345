/*
 * Prints the built-in providers as text columns to whatever stream the caller passes; the command
 * itself only supplies standard output.
 */
#include "registry.hpp"

#include <iostream>
#include <ostream>

#include "core/registry.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::registry {
namespace {

constexpr const char* kAddProvider =
    "Add it to registry/providers.json (see \"Adding a provider\" in README.md)";

}  // namespace

// Name and provider are padded to 36 and 22; the URL is not, so the sensitive mark after it
// follows the URL's length.
int print_registry(std::ostream& out) {
  for (const bramblekey::registry::Provider* p : bramblekey::registry::all()) {
    out << text::pad_right(p->name, 36) << ' ' << text::pad_right(p->provider, 22) << ' ' << p->url
        << (p->sensitive ? "  [sensitive]" : "") << '\n';
  }
  out << '\n'
      << bramblekey::registry::count() << " providers. Missing one? " << kAddProvider << '\n';
  return 0;
}

int registry() { return print_registry(std::cout); }

}  // namespace bramblekey::cli::cmd::registry
