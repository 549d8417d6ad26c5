// Linked into the shared libraries only. The library is built without
// exceptions, yet a few standard-library inlines (string_view::substr and the
// like) still name the C++ runtime's throw helpers for arguments that can
// never occur in correct code. Defining them here keeps the runtime's
// exception machinery, and the load-time constructor it brings, out of the
// library; reaching one is a bug in the library, reported and ended at once.
#include <bits/functexcept.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const char* what) {
  static const char kPrefix[] = "qellib: internal error: ";
  (void)!write(STDERR_FILENO, kPrefix, sizeof kPrefix - 1);
  size_t n = 0;
  while (what[n] != '\0') ++n;
  (void)!write(STDERR_FILENO, what, n);
  (void)!write(STDERR_FILENO, "\n", 1);
  abort();
}

}  // namespace

namespace std {

[[noreturn]] void __throw_out_of_range_fmt(const char* fmt, ...) { fail(fmt); }
[[noreturn]] void __throw_out_of_range(const char* what) { fail(what); }
[[noreturn]] void __throw_length_error(const char* what) { fail(what); }
[[noreturn]] void __throw_logic_error(const char* what) { fail(what); }
[[noreturn]] void __throw_invalid_argument(const char* what) { fail(what); }
[[noreturn]] void __throw_bad_alloc() { fail("bad_alloc"); }
[[noreturn]] void __throw_bad_array_new_length() { fail("bad_array_new_length"); }

}  // namespace std
