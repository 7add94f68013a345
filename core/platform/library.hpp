// Shared libraries opened on first use. The program is not linked with the
// libraries few of its runs need (libcurl, which brings two dozen more, for
// provider checks; libargon2 for bundles), so starting it never maps them.
// The one module that calls such a library keeps a table of the functions it
// uses, typed by the library's own header and filled once, under
// std::call_once, the first time it needs one; a load that fails throws, and
// the next call tries again.
#pragma once

namespace bramblekey::platform {

class Library {
 public:
  // Opens `soname` as the loader finds it, every function bound at once and
  // none of its names added to the program's; "cannot load {soname}: {why}".
  explicit Library(const char* soname);
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  // Closes the library unless `keep` was called.
  ~Library();

  // Points `slot` at the library's function `name`; "no {name} in {soname}".
  template <typename Fn>
  void bind(Fn*& slot, const char* name) const {
    slot = reinterpret_cast<Fn*>(address(name));
  }

  // Leaves the library loaded for the rest of the process, once every
  // function is bound.
  void keep() { kept_ = true; }

 private:
  void* address(const char* name) const;

  const char* soname_;
  void* handle_;
  bool kept_ = false;
};

}  // namespace bramblekey::platform
