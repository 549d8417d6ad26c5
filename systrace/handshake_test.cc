// The tracer exchange over a socket pair, with a scripted tracer.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "systrace/internal.h"

namespace qel::trace {
namespace {

TEST(TracerHandshake, EndsOnGoOnTheEndOfTheStreamOrOnItsTimeOut) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // sent one by one, 20 ms apart
    bool close_after;                  // the tracer then hangs up
    int want;
  } kCases[] = {
      {"go", {"v0:go"}, false, 0},
      {"go with more text", {"v0:go now"}, false, 0},
      {"another message first", {"v0:wait", "v0:go"}, false, 0},
      {"go split across reads", {"v0:", "go"}, false, 0},
      {"only other messages, then the end", {"v0:nope"}, true, -1},
      {"hangs up at once", {}, true, -1},
      // Silent: the exchange gives up after its time-out.
      {"silent", {}, false, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string got;
    std::thread tracer([&] {
      char buf[64];
      ssize_t n = read(sv[1], buf, sizeof buf);
      if (n > 0) got.assign(buf, static_cast<size_t>(n));
      for (const std::string& a : c.answers) {
        usleep(20 * 1000);
        ASSERT_EQ(write(sv[1], a.data(), a.size()), static_cast<ssize_t>(a.size()));
      }
      if (c.close_after) close(sv[1]);
    });
    EXPECT_EQ(tracer_exchange(sv[0], 300), c.want);
    tracer.join();
    EXPECT_EQ(got, "v0:started");
    close(sv[0]);
    if (!c.close_after) close(sv[1]);
  }
}

}  // namespace
}  // namespace qel::trace
