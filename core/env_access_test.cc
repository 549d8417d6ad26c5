#include "core/env_access.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::vector<std::string> entries_of(char** env) {
  std::vector<std::string> out;
  for (; env != nullptr && *env != nullptr; ++env) out.emplace_back(*env);
  return out;
}

// Runs each case on a small environment of its own and puts the process's
// environment back afterwards.
class EnvReplace : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = environ;
    base_ = {strdup("A=1"), strdup("TAVIK_DIGEST=abc"), strdup("B=2"), strdup("TAVIK_DIGEST=def"), nullptr};
    environ = base_.data();
  }
  void TearDown() override {
    environ = saved_;
    for (char* e : base_) free(e);
  }
  char** saved_ = nullptr;
  std::vector<char*> base_;
};

TEST_F(EnvReplace, BuildsANewArrayAndLeavesTheOldOneWhole) {
  struct Case {
    const char* what;
    const char* remove;
    std::vector<const char*> add;
    std::vector<std::string> want;
    bool replaced;  // a new array was published
  } kCases[] = {
      {"every entry of a name goes", "TAVIK_DIGEST", {}, {"A=1", "B=2"}, true},
      {"nothing to remove", "NONE", {}, {"A=1", "TAVIK_DIGEST=abc", "B=2", "TAVIK_DIGEST=def"}, false},
      {"absent names are added in order",
       nullptr,
       {"_X=1", "_Y=2"},
       {"A=1", "TAVIK_DIGEST=abc", "B=2", "TAVIK_DIGEST=def", "_X=1", "_Y=2"},
       true},
      {"a present name is never overwritten", nullptr, {"A=9"}, {"A=1", "TAVIK_DIGEST=abc", "B=2", "TAVIK_DIGEST=def"}, false},
      {"a prefix of a name is another name", nullptr, {"TAVIK=1"},
       {"A=1", "TAVIK_DIGEST=abc", "B=2", "TAVIK_DIGEST=def", "TAVIK=1"}, true},
      {"a name given twice is added once", nullptr, {"_X=1", "_X=2"},
       {"A=1", "TAVIK_DIGEST=abc", "B=2", "TAVIK_DIGEST=def", "_X=1"}, true},
      {"removed and added in one step", "TAVIK_DIGEST", {"TAVIK_DIGEST=new"}, {"A=1", "B=2", "TAVIK_DIGEST=new"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    environ = base_.data();
    std::vector<std::string> before = entries_of(environ);
    std::vector<char*> add;
    for (const char* a : c.add) add.push_back(strdup(a));
    ASSERT_EQ(qel::env_replace(c.remove, add.data(), add.size()), 0);
    EXPECT_EQ(entries_of(environ), c.want);
    EXPECT_EQ(environ != base_.data(), c.replaced);
    // A thread still walking the old array finds it as it was.
    EXPECT_EQ(entries_of(base_.data()), before);
    // The environment owns the added texts it took; the others it freed.
    if (environ != base_.data()) {
      for (char** e = environ; *e != nullptr; ++e)
        if (std::find(base_.begin(), base_.end(), *e) == base_.end()) free(*e);
      free(environ);
    }
  }
}

}  // namespace

namespace {

TEST(EnvValue, FindsTheWholeNameOnly) {
  std::vector<std::string> texts = {"", "=odd", "TAVIK=1", "TAVIK_ENVX=2", "tavik_env=lower", "TAVIK_ENV=test",
                                    "TAVIK_ENV=second", "EMPTY="};
  std::vector<char*> env;
  for (std::string& t : texts) env.push_back(t.data());
  env.push_back(nullptr);
  char** old = environ;
  environ = env.data();
  struct Case {
    const char* name;
    const char* want;  // null when absent
  } kCases[] = {
      {"TAVIK_ENV", "test"},  // the first of two, past a longer and a shorter name
      {"TAVIK", "1"},
      {"EMPTY", ""},           // present with an empty value
      {"TAVIK_EN", nullptr},   // a prefix of a name is not that name
      {"tavik_env", "lower"},  // names are case-sensitive
      {"MISSING", nullptr},
      {"", nullptr},  // an empty name never matches "=odd"
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const char* got = qel::env_value(c.name);
    if (c.want == nullptr)
      EXPECT_EQ(got, nullptr);
    else
      EXPECT_STREQ(got, c.want);
  }
  environ = old;
}

}  // namespace
