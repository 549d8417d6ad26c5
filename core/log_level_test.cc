// Levels of the diagnostic log and the shape of its lines.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex.h>
#include <string>

#include "core/context.h"
#include "qellib/core.h"
#include "support/test_util.h"

namespace {

using qeltest::capture_stderr;

// Sets the level from QELLIB_DEBUG the way start-up does, from level 0.
void set_level(const char* value) {
  qel::g_ctx.debug_level = 0;
  qeltest::ScopedEnv env("QELLIB_DEBUG", value);
  qellib_dbg_init();
}

class LogLevelTest : public ::testing::Test {
 protected:
  void TearDown() override { qel::g_ctx.debug_level = 0; }
};

TEST_F(LogLevelTest, EachFunctionWritesFromItsThreshold) {
  struct Case {
    const char* env;  // QELLIB_DEBUG, or null for unset
    int level;
    const char* want;  // which of debug, debugl, debug2, debug3 wrote, in order
  } kCases[] = {
      {nullptr, 0, ""},    // unset: off
      {"", 0, ""},         // empty: off
      {"abc", 0, ""},      // not a number reads as 0
      {"1", 1, "1l"},      // level 1: the two level-1 functions
      {"2", 2, "1l2"},     // level 2 adds debug2
      {"3", 3, "1l23"},    // level 3 adds debug3
      {"9", 9, "1l23"},    // above 3: everything
      {"-1", -1, "1l"},    // negative: level-1 lines only
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.env != nullptr ? c.env : "(unset)");
    set_level(c.env);
    EXPECT_EQ(qellib_dbg(), c.level);
    std::string err = capture_stderr([] {
      qellib_debug("mark-1");
      qellib_debugl("mark-l");
      qellib_debug2("mark-2");
      qellib_debug3("mark-3");
    });
    std::string seen;
    for (const char* m : {"1", "l", "2", "3"})
      if (err.find(std::string("mark-") + m) != std::string::npos) seen += m;
    EXPECT_EQ(seen, c.want);
  }
}

TEST_F(LogLevelTest, LineShapeAndLongMessages) {
  set_level("1");
  std::string err = capture_stderr([] { qellib_debug("hello %d", 42); });
  // POSIX regex: std::regex trips GCC 12's warnings in sanitizer builds.
  regex_t shape;
  ASSERT_EQ(regcomp(&shape, "^\\*\\*\\* [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} PID=([0-9]+) hello 42\n$",
                    REG_EXTENDED),
            0);
  regmatch_t m[2];
  ASSERT_EQ(regexec(&shape, err.c_str(), 2, m, 0), 0) << err;
  regfree(&shape);
  EXPECT_EQ(std::stoi(err.substr(m[1].rm_so, m[1].rm_eo - m[1].rm_so)), getpid());
  // A 5000-character message keeps its first 4095 characters, one line.
  std::string big(5000, 'x');
  err = capture_stderr([&] { qellib_debug("%s", big.c_str()); });
  size_t start = err.find("PID=");
  start = err.find(' ', start) + 1;
  EXPECT_EQ(err.size() - start, 4095u + 1) << "message plus the line feed";
  EXPECT_EQ(err.back(), '\n');
}

TEST_F(LogLevelTest, ErrnoSurvivesLogging) {
  set_level("3");
  int after = 0;
  std::string err = capture_stderr([&] {
    errno = EXDEV;
    qellib_debug3("x %s", "y");
    after = errno;
  });
  EXPECT_NE(err.find("x y"), std::string::npos);
  EXPECT_EQ(after, EXDEV);
}

}  // namespace
