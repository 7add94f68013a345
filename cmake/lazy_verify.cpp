// Run after the program is linked: every trampoline's function must be a
// function of the library the trampoline loads, found there the way the
// program will find it (by the library's name, through the loader).
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>

#include "cli/platform/lazy_libs.hpp"

// The trampolines' slow path refers to it; nothing calls it here.
extern "C" void* bramblekey_lazy_resolve(unsigned) {
  std::abort();
}

int main() {
  using namespace bramblekey::lazy_libs;
  int bad = 0;
  for (unsigned i = 0; i < table::count; ++i) {
    const char* soname = table::sonames[table::library[i]];
    void* lib = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
    if (!lib) {
      std::fprintf(stderr, "lazy libraries: cannot load %s: %s\n", soname, ::dlerror());
      return 1;
    }
    void* fn = ::dlsym(lib, table::names[i]);
    Dl_info info{};
    void* entry = nullptr;
    if (!fn || !::dladdr1(fn, &info, &entry, RTLD_DL_SYMENT) || !entry) {
      std::fprintf(stderr, "lazy libraries: %s has no %s\n", soname, table::names[i]);
      ++bad;
      continue;
    }
    unsigned type = ELF64_ST_TYPE(static_cast<const ElfW(Sym)*>(entry)->st_info);
    if (type != STT_FUNC && type != STT_GNU_IFUNC) {
      std::fprintf(stderr, "lazy libraries: %s in %s is not a function\n", table::names[i], soname);
      ++bad;
    }
  }
  if (bad) return 1;
  std::printf("lazy libraries: %u functions found where their trampolines look\n", table::count);
  return 0;
}
