// The dynamic linker's own doors to functions (dlsym, dlvsym, dlopen): what
// a program gets back when it looks up, by name, a function this library
// interposes, and how modules it loads bind. The exported entries are small
// assembly stubs (hooks/dl_hooks.cc) that keep the caller's return address,
// which these lookups depend on, and ask the routes below what to do.
#pragma once

#include <stddef.h>

namespace qel {

// Either a function to continue in with the caller's own arguments and
// return address (jump), or, when jump is null, the call's result (value).
struct DlRoute {
  void* jump;
  void* value;
};

// True when this library defines name: one of the functions it interposes
// (the lookups dlsym, dlvsym and dlopen among them) or its own API.
bool door_name(const char* name);

// The file name the loader knows the object holding this code by (what
// dladdr reports for it), borrowed for the life of the process; null when
// the object cannot be found, "" for the main program.
const char* own_object_file();

// The C library's own definition of name (dlsym, dlvsym, dlopen), read from
// its dynamic symbol table in memory; null when it cannot be found.
void* c_library_symbol(const char* name);

}  // namespace qel

extern "C" {
// dlsym(handle, name) called from `caller`.
qel::DlRoute qel_dlsym_route(void* handle, const char* name, void* caller);
// dlvsym(handle, name, version) called from `caller`.
qel::DlRoute qel_dlvsym_route(void* handle, const char* name, const char* version, void* caller);
// dlopen(file, mode): the real dlopen to continue in, and the mode to pass
// it as value.
qel::DlRoute qel_dlopen_route(const char* file, int mode);
}
