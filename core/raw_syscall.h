// System calls made in place, without the C library's wrapper. After the
// kernel has run, every return into a frame made before the call is
// mispredicted (the kernel's own calls leave nothing useful in the return
// predictor), and here each costs tens of nanoseconds: the wrapper adds one
// such return and an errno store. The roads of cached calls make their
// system call in the outermost frame they can, with these.
#pragma once

namespace qel {

// The system call nr with up to four arguments: its result, or -errno.
// errno is left unchanged.
inline long raw_syscall4(long nr, long a, long b, long c, long d) {
  long r;
  register long r10 asm("r10") = d;
  asm volatile("syscall" : "=a"(r) : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return r;
}

}  // namespace qel
