// The parts of the policy lint that the end-to-end tests cannot reach
// portably: the static-program test on this machine's programs, and the
// typo suggestions.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "tools/common/lint.h"
#include "tools/common/policy_keys.h"

namespace {

TEST(PolicyLint, StaticPrograms) {
  struct Case {
    const char* path;
    bool is_static;
  } kCases[] = {
      {"/bin/bash", false},           // dynamically linked
      {"/etc/passwd", false},         // not ELF
      {"/nonexistent/qel", false},    // missing
      {"/usr/sbin/ldconfig", true},   // Debian's static-pie
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    if (c.is_static && access(c.path, X_OK) != 0) continue;
    EXPECT_EQ(qeltools::is_static_executable(c.path), c.is_static);
  }
  if (access("/usr/sbin/ldconfig", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/ldconfig";
  cJSON* doc = cJSON_Parse(R"({"name": "p", "block_executables": ["/usr/sbin/ldconfig"]})");
  ASSERT_NE(doc, nullptr);
  auto findings = qeltools::lint_policy(doc);
  cJSON_Delete(doc);
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].where, "$.block_executables[0]");
  EXPECT_NE(findings[0].what.find("statically linked"), std::string::npos) << findings[0].what;
}

TEST(PolicyLint, NearestKey) {
  struct Case {
    const char* typo;
    const char* want;  // "" for no suggestion
  } kCases[] = {
      {"block_executable", "block_executables"},  // a letter missing
      {"readonly_file", "readonly_files"},
      {"alow_executables", "allow_executables"},
      {"nmae", "name"},                           // two letters swapped
      {"colour", ""},                             // nothing close
      {"x", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.typo);
    EXPECT_EQ(qeltools::nearest_policy_key(c.typo), c.want);
  }
}

}  // namespace
