// Small helpers of the interception core that the other subsystems use.
#pragma once

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/context.h"
#include "qellib/core.h"

namespace qel {

// Size of every path buffer handed to realpath, getcwd or readlink.
inline constexpr size_t kPathBuf = PATH_MAX;

// Restores errno at scope exit.
class ErrnoSaver {
 public:
  ErrnoSaver() : saved_(errno) {}
  ~ErrnoSaver() { errno = saved_; }
  ErrnoSaver(const ErrnoSaver&) = delete;
  ErrnoSaver& operator=(const ErrnoSaver&) = delete;
  int saved() const { return saved_; }

 private:
  int saved_;
};

// Closes fd through the native table (the system call itself while the
// table is still empty); never through our own close interposer.
void close_native(int fd);

// Owns a descriptor and closes it through the native table.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Owns a stream opened through the native table and closes it the same way.
class UniqueFile {
 public:
  explicit UniqueFile(FILE* f) : f_(f) {}
  ~UniqueFile();
  UniqueFile(const UniqueFile&) = delete;
  UniqueFile& operator=(const UniqueFile&) = delete;
  FILE* get() const { return f_; }
  explicit operator bool() const { return f_ != nullptr; }

 private:
  FILE* f_;
};

// Formats into buf like snprintf; returns false when the result did not fit
// (or formatting failed), in which case buf must not be used as a path.
[[nodiscard]] bool format_bounded(char* buf, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Longest decimal text of a 64-bit number, without terminator.
inline constexpr size_t kDecimalDigits = 20;

// Writes the decimal digits of v to out (at least kDecimalDigits bytes, no
// terminator) and returns how many; no call is made, so it is safe in a
// signal handler and in a vfork child.
inline size_t write_decimal(char* out, uint64_t v) {
  char rev[kDecimalDigits];
  size_t n = 0;
  do {
    rev[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) out[i] = rev[n - 1 - i];
  return n;
}

// Copies src into buf; returns false (buf holds an empty text) when it does not fit.
[[nodiscard]] bool copy_bounded(char* buf, size_t size, const char* src);

// Builds a text from pieces into a caller's buffer without a formatting
// call, for the texts the connection interposers make on every call. Once a
// piece does not fit, ok() is false and the buffer holds an empty text, as
// format_bounded leaves it.
class BoundedText {
 public:
  BoundedText(char* buf, size_t size) : buf_(buf), size_(size), ok_(buf != nullptr && size != 0) {
    if (ok_) buf_[0] = '\0';
  }
  BoundedText& add(const char* s, size_t n) {
    if (!ok_) return *this;
    if (n >= size_ - len_) return fail();
    memcpy(buf_ + len_, s, n);
    len_ += n;
    buf_[len_] = '\0';
    return *this;
  }
  BoundedText& add(const char* s) { return add(s, strlen(s)); }
  BoundedText& add(char c) { return add(&c, 1); }
  BoundedText& add_decimal(uint64_t v) {
    char digits[kDecimalDigits];
    return add(digits, write_decimal(digits, v));
  }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  BoundedText& fail() {
    ok_ = false;
    buf_[0] = '\0';
    return *this;
  }
  char* buf_;
  size_t size_;
  size_t len_ = 0;
  bool ok_;
};

// New copy of text (caller frees), or null for a null text or no memory.
char* dup_text(const char* text);

// Frees *text and sets it to null.
inline void free_text(char*& text) {
  free(text);
  text = nullptr;
}

// Replaces *slot with a copy of text (the old text is freed).
void set_text(char*& slot, const char* text);

// Process id through the native table (raw system call when not resolved yet).
int current_pid();

// Real and effective user ids through the native table.
uid_t real_uid();
uid_t effective_uid();

// True when path names a regular file (followed links), the only kind whose
// digest is ever read: a FIFO or a device must never make the host wait.
bool is_regular_file(const char* path);

// Writes all of buf to fd with write(2), retrying on EINTR; async-signal-safe.
void write_all(int fd, const char* buf, size_t len);

// Size of a "/proc/self/fd/N" name for any descriptor number.
inline constexpr size_t kFdLinkName = sizeof("/proc/self/fd/") + kDecimalDigits;

// Writes "/proc/self/fd/N" for fd (a negative number keeps its sign) into buf (kFdLinkName
// bytes); no call is made, so it is safe in a signal handler and in a vfork
// child.
void fd_link_name(int fd, char* buf);

// The link text of descriptor fd (what its /proc/self/fd link names) into
// out (size bytes), by the raw system call; async-signal-safe. False, with
// out holding an empty text, when fd is negative or the text cannot be read
// whole; errno may change.
bool fd_link_text(int fd, char* out, size_t size);

}  // namespace qel
