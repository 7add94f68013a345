// Libraries loaded on first use. Starting the program used to mean mapping
// and relocating libcurl with its two dozen dependencies on every run,
// although most runs (an agent's `need` above all) never check a key with a
// provider; libargon2 is needed by bundles alone. The program is linked
// without them; a trampoline per function (generated at build time by
// cmake/lazy_stubs.cmake) loads the library on its first call. Builds that
// link the libraries directly (the tests, the sanitizer and fuzz builds)
// have no trampolines, and this file's function is then never called.
#pragma once

extern "C" {
// Called by a trampoline on its first call: loads the function's library,
// records the function's address in its slot and returns it. A library that
// cannot be loaded is a bramblekey::Error thrown to the function's caller
// (the trampolines carry unwind information), handled there like any other
// failure of the call; the first call into each library is ours, never a
// callback's.
void* bramblekey_lazy_resolve(unsigned index);
}

namespace bramblekey::lazy_libs::table {
// Written by the generator: one entry per trampoline.
extern const unsigned count;
extern const char* const names[];
extern const unsigned char library[];  // index into sonames
extern const char* const sonames[];
extern void** const slots;
}  // namespace bramblekey::lazy_libs::table
