// Helpers of the policy and workload-context unit tests: a clean policy state
// per test, the diagnostic log captured into a text, and the profile and
// mode-record files the tests load.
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
#include "tools/common/mode_files.h"
#include "tools/common/profile_writer.h"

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
    qel::g_gate.reload_check_time = 0;
    qel::g_ctx.boxwarden = 0;
    qel::g_ctx.fnwarden = 0;
  }
  static qellib_policy* policy_at(uint32_t i) {
    LIST_node* n = qel::pstate().policies.head;
    for (uint32_t k = 0; n != nullptr && k < i; ++k) n = n->next;
    return n != nullptr ? static_cast<qellib_policy*>(n->data) : nullptr;
  }
};

// A whole image profile with no rules: name, enforce value and enable byte.
inline std::string simple_profile(const std::string& name, int32_t enforce, uint8_t enable = 1) {
  return qeltools::write_profile(qeltools::simple_profile_spec(name, enforce, enable)).bytes;
}

// The 8-byte mode record: enforcement switch, forced audits, runtime protection.
inline std::string mode_record(uint8_t enforce, uint8_t force_cmdline = 0, uint8_t force_all = 0,
                               uint8_t runtime_protection = 1) {
  return qeltools::mode_record_bytes({enforce, force_cmdline, force_all, runtime_protection});
}

}  // namespace qeltest
