#include "library.hpp"

#include <dlfcn.h>

#include <string>

#include "core/error.hpp"

namespace bramblekey::platform {

Library::Library(const char* soname) : soname_(soname) {
  // RTLD_LOCAL: the library's names stay its own, so nothing loaded later
  // binds to them by accident.
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* why = ::dlerror();
    throw Error(std::string("cannot load ") + soname + ": " + (why ? why : "unknown error"));
  }
}

Library::~Library() {
  if (!kept_) ::dlclose(handle_);
}

void* Library::address(const char* name) const {
  // Looked up in the library itself (and what it needs), never in the
  // program: a copy of the same function linked into the program from a
  // static archive must not answer instead.
  void* fn = ::dlsym(handle_, name);
  if (!fn) throw Error(std::string("no ") + name + " in " + soname_);
  return fn;
}

}  // namespace bramblekey::platform
