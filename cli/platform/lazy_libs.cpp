#include "lazy_libs.hpp"

#include <dlfcn.h>

#include <atomic>
#include <string>

#include "core/error.hpp"

extern "C" void* bramblekey_lazy_resolve(unsigned index) {
  using namespace bramblekey;
  using namespace bramblekey::lazy_libs;
  if (index >= table::count) throw Error("no such lazily loaded function");
  const char* soname = table::sonames[table::library[index]];
  // dlopen counts references; loading again from another thread is harmless.
  void* lib = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    throw Error(std::string("cannot load ") + soname + ": " + (why ? why : "unknown error"));
  }
  void* fn = ::dlsym(lib, table::names[index]);
  if (!fn) throw Error(std::string("no ") + table::names[index] + " in " + soname);
  // Every thread that races here stores the same address.
  __atomic_store_n(&table::slots[index], fn, __ATOMIC_RELEASE);
  return fn;
}
