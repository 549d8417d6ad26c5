// Helpers of the policy and workload-context unit tests: a clean policy state
// per test, the diagnostic log captured into a text, and a small image
// profile writer.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "core/context.h"
#include "policy/internal.h"

namespace qeltest {

// Captures what the library writes to standard error (the diagnostic log)
// at the given level for the scope.
class LogCapture {
 public:
  explicit LogCapture(int level = 3) : level_(qel::g_ctx.debug_level) {
    fflush(stderr);
    char tmpl[] = "/tmp/qel-log-XXXXXX";
    fd_ = mkstemp(tmpl);
    unlink(tmpl);
    saved_ = dup(2);
    dup2(fd_, 2);
    qel::g_ctx.debug_level = level;
  }
  ~LogCapture() { stop(); }
  // Everything written so far (capture continues).
  std::string text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    ssize_t n;
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    return out;
  }
  bool has(const std::string& needle) const { return text().find(needle) != std::string::npos; }
  void stop() {
    if (saved_ < 0) return;
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    qel::g_ctx.debug_level = level_;
  }

 private:
  int level_;
  int fd_ = -1;
  int saved_ = -1;
};

// Every test starts and ends with an empty policy state in container mode.
class PolicyStateTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    qel::release_policy_state();
    qel::release_cont_info();
    qel::pstate() = qel::PolicyState{};
    qel::g_ctx.boxwarden = 0;
    qel::g_ctx.fnwarden = 0;
  }
  static qellib_policy* policy_at(uint32_t i) {
    LIST_node* n = qel::pstate().policies.head;
    for (uint32_t k = 0; n != nullptr && k < i; ++k) n = n->next;
    return n != nullptr ? static_cast<qellib_policy*>(n->data) : nullptr;
  }
};

// Bytes of an image profile (little-endian fields in file order).
class ProfileWriter {
 public:
  ProfileWriter() { bytes_.append("@QEL", 4); }
  ProfileWriter& u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  ProfileWriter& u8(uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
  }
  ProfileWriter& raw(const std::string& s) {
    bytes_ += s;
    return *this;
  }
  ProfileWriter& fixed(const std::string& s, size_t size) {
    std::string f = s.substr(0, size);
    f.resize(size, '\0');
    bytes_ += f;
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

  // A whole profile with no rules: name, enforce value and enable byte.
  static std::string simple(const std::string& name, int32_t enforce, uint8_t enable = 1) {
    ProfileWriter w;
    w.u32(1).u32(0).u32(0);                 // version, encrypt, reserved
    w.u32(0);                               // uids length
    w.u32(0);                               // maxproc
    w.u32(0);                               // rules length
    w.u32(0);                               // caps length
    w.fixed("", 32);                        // reserved block
    w.u32(0);                               // exec lockdown
    w.fixed(name, 32);                      // short name
    w.u32(0);                               // separate executables
    w.u32(static_cast<uint32_t>(enforce));  // enforce
    w.u32(0);                               // block root
    w.u8(0).u8(0);                          // audit cmdline, audit all
    w.u32(0);                               // qeltrace
    w.u8(0).u8(0);                          // block outbound, inbound
    w.u8(enable);                           // enable
    w.fixed("security.profile", 32);        // type
    w.u8(0);                                // check black ip
    w.fixed(name, 512);                     // name
    return w.bytes();
  }

 private:
  std::string bytes_;
};

// The 8-byte mode record: enforcement switch, forced audits, runtime protection.
inline std::string mode_record(uint8_t enforce, uint8_t force_cmdline = 0, uint8_t force_all = 0,
                               uint8_t runtime_protection = 1) {
  std::string m(8, '\0');
  m[0] = static_cast<char>(enforce);
  m[5] = static_cast<char>(force_cmdline);
  m[6] = static_cast<char>(force_all);
  m[7] = static_cast<char>(runtime_protection);
  return m;
}

}  // namespace qeltest
