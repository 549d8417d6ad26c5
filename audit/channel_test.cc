// The agent channel against good, dead, slow, hostile and untrusted agents:
// every outcome bounded, nothing sent to a listener of another user, no
// SIGPIPE, and descriptors above 1023 handled.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "audit/internal.h"
#include "audit/test_agent.h"
#include "support/test_util.h"

namespace qeltest {
namespace {

using qel::AgentResult;

int code(AgentResult r) { return static_cast<int>(r); }

TEST(AgentChannel, DeadOrStuckAgentsAreBoundedAndPreserveErrno) {
  enum Setup { kNoFile, kNoListener, kQueueFull, kNeverAccepts, kNeverAnswers };
  struct Case {
    const char* name;
    Setup setup;
    AgentResult send;
    AgentResult request;
  } kCases[] = {
      // Nothing at the path.
      {"no socket file", kNoFile, AgentResult::kConnectFailed, AgentResult::kConnectFailed},
      // A socket file whose listener is gone.
      {"no listener", kNoListener, AgentResult::kConnectFailed, AgentResult::kConnectFailed},
      // The listener's queue is full: a blocking connect would wait forever.
      {"queue full", kQueueFull, AgentResult::kConnectFailed, AgentResult::kConnectFailed},
      // Queued but never accepted: the send is buffered, no answer comes.
      {"never accepts", kNeverAccepts, AgentResult::kOk, AgentResult::kTimeout},
      // Accepted and read, never answered.
      {"never answers", kNeverAnswers, AgentResult::kOk, AgentResult::kTimeout},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path() + "/agent.sock";
    TestListener listener;
    int filler = -1;
    switch (c.setup) {
      case kNoFile:
        break;
      case kNoListener: {
        int fd = listen_at(path, 1);
        ASSERT_GE(fd, 0);
        close(fd);
        break;
      }
      case kQueueFull: {
        ASSERT_TRUE(listener.start(path, TestListener::Mode::kNeverAccept, "", 0));
        // With a backlog of 0 one queued connection fills the queue.
        struct sockaddr_un addr;
        fill_unix_address(path, &addr);
        filler = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_EQ(connect(filler, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
        int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_NE(connect(probe, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(errno, EAGAIN) << "the queue is not full";
        close(probe);
        break;
      }
      case kNeverAccepts:
        ASSERT_TRUE(listener.start(path, TestListener::Mode::kNeverAccept, "", 8));
        break;
      case kNeverAnswers:
        ASSERT_TRUE(listener.start(path, TestListener::Mode::kSilent));
        break;
    }
    qel::AgentEndpoint ep = test_endpoint(path);
    ep.answer_timeout_ms = 300;  // the time-outs are expected here
    ep.connect_timeout_ms = 300;
    int send_rc = run_bounded([&] {
      errno = 4321;
      AgentResult r = qel::agent_send_to(ep, "alert:{}\n", 9);
      return code(r) + (errno == 4321 ? 0 : 100);
    });
    EXPECT_EQ(send_rc, code(c.send));
    int request_rc = run_bounded([&] {
      char answer[64];
      int32_t len = sizeof answer - 1;
      errno = 4321;
      AgentResult r = qel::agent_request_to(ep, "restricted_network:{}\n", 22, answer, &len);
      if (len != 0 || answer[0] != '\0') return 200;
      return code(r) + (errno == 4321 ? 0 : 100);
    });
    EXPECT_EQ(request_rc, code(c.request));
    if (filler >= 0) close(filler);
  }
}

// A listener whose queue is full now and drained a little later: the
// connection is tried again within the limit and the message arrives.
TEST(AgentChannel, ABusyAgentsFullQueueIsWaitedFor) {
  TempDir dir;
  std::string path = dir.path() + "/agent.sock";
  int lfd = listen_at(path, 0);
  ASSERT_GE(lfd, 0);
  struct sockaddr_un addr;
  fill_unix_address(path, &addr);
  int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_NE(connect(probe, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(errno, EAGAIN) << "the queue is not full";
  close(probe);
  // The agent gets to its queue 100 ms later and then reads what comes.
  std::string got;
  std::thread agent([&] {
    usleep(100 * 1000);
    close(accept(lfd, nullptr, nullptr));
    int conn = accept(lfd, nullptr, nullptr);
    char buf[64];
    ssize_t n;
    while ((n = read(conn, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(conn);
  });
  qel::AgentEndpoint ep = test_endpoint(path);
  EXPECT_EQ(qel::agent_send_to(ep, "alert:{}\n", 9), AgentResult::kOk);
  agent.join();
  EXPECT_EQ(got, "alert:{}\n");
  close(filler);
  close(lfd);
}

// An agent that never takes a connection costs one time-out; the messages
// after it are not tried for a while, and the message after that while is.
TEST(AgentChannel, AnAgentThatTimedOutIsLeftAloneForAWhile) {
  TempDir dir;
  std::string path = dir.path() + "/agent.sock";
  TestListener listener;
  ASSERT_TRUE(listener.start(path, TestListener::Mode::kNeverAccept, "", 0));
  struct sockaddr_un addr;
  fill_unix_address(path, &addr);
  int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  qel::AgentEndpoint ep = test_endpoint(path);
  ep.connect_timeout_ms = 200;
  // In a child: the back-off is process state.
  int rc = run_bounded([&] {
    if (qel::agent_send_to(ep, "alert:{}\n", 9) != AgentResult::kConnectFailed) return 1;
    for (int i = 0; i < 50; ++i)
      if (qel::agent_send_to(ep, "alert:{}\n", 9) != AgentResult::kBackingOff) return 2;
    // Another agent's socket is not held back by this one.
    const std::string other_path = path + ".other";
    qel::AgentEndpoint other = test_endpoint(other_path);
    if (qel::agent_send_to(other, "alert:{}\n", 9) != AgentResult::kConnectFailed) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  close(filler);
}

// The agent's count of taken connections, as an agent keeps it: a regular
// 8-byte file, changed in place.
void write_count(const std::string& path, uint64_t value) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pwrite(fd, &value, sizeof value, 0), static_cast<ssize_t>(sizeof value));
  close(fd);
}

// A listener whose queue of one is full; the agent gets to it 2 s after the
// client starts, ten connection limits later. Whether the client is
// still waiting then depends on whether the agent's count moved meanwhile,
// as it does for an agent busy with the processes ahead.
TEST(AgentChannel, ABusyAgentIsWaitedForAndAStuckOneIsNot) {
  struct Case {
    const char* name;
    bool count_moves;     // the agent takes other connections meanwhile
    bool count_file;      // the agent keeps a count at all
    uid_t count_owner;    // who owns the count file
    AgentResult result;
  } kCases[] = {
      // Busy: the wait goes on past the limit, and the message arrives.
      {"busy", true, true, getuid(), AgentResult::kOk},
      // Stuck: one limit, then the client gives up.
      {"stuck", false, true, getuid(), AgentResult::kConnectFailed},
      // No count: nothing tells busy from stuck, the limit holds.
      {"no count", true, false, getuid(), AgentResult::kConnectFailed},
      // A count another user keeps is not the agent's.
      {"count of another user", true, true, getuid() + 1, AgentResult::kConnectFailed},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.count_owner != getuid() && getuid() != 0) continue;  // chown needs root
    TempDir dir;
    std::string path = dir.path() + "/agent.sock", count = path + ".accepts";
    int lfd = listen_at(path, 0);
    ASSERT_GE(lfd, 0);
    struct sockaddr_un addr;
    fill_unix_address(path, &addr);
    int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_EQ(connect(filler, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    if (c.count_file) {
      write_count(count, 7);
      ASSERT_EQ(chown(count.c_str(), c.count_owner, static_cast<gid_t>(-1)), 0);
    }
    std::string got;
    std::atomic<bool> client_done{false};
    // The client says when it starts, so that a slow start of its process
    // on a loaded machine does not eat into the agent's schedule.
    int started[2];
    ASSERT_EQ(pipe2(started, O_CLOEXEC), 0);
    std::thread agent([&] {
      struct pollfd s = {started[0], POLLIN, 0};
      if (poll(&s, 1, 20000) != 1) return;
      // Ten connection limits, long enough for the client to give up on a
      // stuck agent however late it gets the processor.
      for (uint64_t n = 8; n < 48; ++n) {
        usleep(50 * 1000);
        if (c.count_moves && c.count_file) write_count(count, n);
      }
      close(accept(lfd, nullptr, nullptr));
      // The client's connection, when it still waits for one.
      struct pollfd p = {lfd, POLLIN, 0};
      while (!client_done && poll(&p, 1, 50) == 0) {
      }
      if ((p.revents & POLLIN) == 0) return;
      int conn = accept(lfd, nullptr, nullptr);
      char buf[64];
      ssize_t n;
      while ((n = read(conn, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      close(conn);
    });
    qel::AgentEndpoint ep = test_endpoint(path);
    ep.connect_timeout_ms = 200;
    ep.accept_count_path = count.c_str();
    ep.busy_agent_wait_ms = 10000;
    // In a child: a time-out starts the back-off, which is process state.
    int rc = run_bounded([&] {
      if (write(started[1], "s", 1) != 1) return 99;
      return code(qel::agent_send_to(ep, "alert:{}\n", 9));
    });
    client_done = true;
    agent.join();
    close(started[0]);
    close(started[1]);
    EXPECT_EQ(rc, code(c.result));
    EXPECT_EQ(got, c.result == AgentResult::kOk ? "alert:{}\n" : "");
    close(filler);
    close(lfd);
  }
}

// After a time-out the process backs off: a message meets a full queue and
// is dropped at once while the agent's count stands still; once the count
// moves, the agent is back, and the next message waits for it again.
TEST(AgentChannel, TheBackOffEndsWhenTheAgentTakesConnectionsAgain) {
  TempDir dir;
  std::string path = dir.path() + "/agent.sock", count = path + ".accepts";
  int lfd = listen_at(path, 0);
  ASSERT_GE(lfd, 0);
  struct sockaddr_un addr;
  fill_unix_address(path, &addr);
  int filler = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_EQ(connect(filler, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  write_count(count, 1);
  qel::AgentEndpoint ep = test_endpoint(path);
  ep.connect_timeout_ms = 200;
  ep.accept_count_path = count.c_str();
  ep.busy_agent_wait_ms = 5000;
  int rc = run_bounded([&] {
    if (qel::agent_send_to(ep, "alert:{}\n", 9) != AgentResult::kConnectFailed) return 1;
    for (int i = 0; i < 20; ++i)
      if (qel::agent_send_to(ep, "alert:{}\n", 9) != AgentResult::kBackingOff) return 2;
    // The agent moves again: it takes the queued connection and then ours.
    write_count(count, 2);
    std::string got;
    std::thread agent([&] {
      usleep(100 * 1000);
      close(accept(lfd, nullptr, nullptr));
      int conn = accept(lfd, nullptr, nullptr);
      char buf[64];
      ssize_t n;
      while ((n = read(conn, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
      close(conn);
    });
    AgentResult r = qel::agent_send_to(ep, "alert:{\"n\":3}\n", 14);
    agent.join();
    if (r != AgentResult::kOk) return 3;
    return got == "alert:{\"n\":3}\n" ? 0 : 4;
  });
  EXPECT_EQ(rc, 0);
  close(filler);
  close(lfd);
}

TEST(AgentChannel, EachMessageOnItsOwnConnection) {
  TempDir dir;
  std::string path = dir.path() + "/agent.sock";
  TestListener listener;
  ASSERT_TRUE(listener.start(path, TestListener::Mode::kRecord));
  qel::AgentEndpoint ep = test_endpoint(path);
  const std::string first = "alert:{\"n\":1}\n", second = "profile:rec:{\"n\":2}\n";
  EXPECT_EQ(qel::agent_send_to(ep, first.data(), first.size()), AgentResult::kOk);
  EXPECT_EQ(qel::agent_send_to(ep, second.data(), second.size()), AgentResult::kOk);
  ASSERT_TRUE(listener.wait_for_messages(2));
  EXPECT_EQ(listener.messages(), (std::vector<std::string>{first, second}));
}

TEST(AgentChannel, LargeMessageArrivesWhole) {
  TempDir dir;
  std::string path = dir.path() + "/agent.sock";
  TestListener listener;
  ASSERT_TRUE(listener.start(path, TestListener::Mode::kRecord));
  // Far more than one socket buffer: the send must wait for the reader.
  std::string big = "alert:" + std::string(3u << 20, 'x') + "\n";
  qel::AgentEndpoint ep = test_endpoint(path);
  ep.send_timeout_ms = 10000;
  EXPECT_EQ(qel::agent_send_to(ep, big.data(), big.size()), AgentResult::kOk);
  ASSERT_TRUE(listener.wait_for_messages(1));
  EXPECT_EQ(listener.messages().at(0).size(), big.size());
}

TEST(AgentChannel, RequestAnswers) {
  struct Case {
    const char* name;
    std::string reply;
    bool split;
    int32_t capacity;
    AgentResult result;
    std::string answer;
  } kCases[] = {
      // The usual one-byte verdict.
      {"short answer", "1", false, 4095, AgentResult::kOk, "1"},
      // An answer of exactly the capacity is terminated in the extra byte.
      {"exactly capacity", "12345678", false, 8, AgentResult::kOk, "12345678"},
      // A longer answer is cut at the capacity.
      {"longer than capacity", "123456789abc", false, 8, AgentResult::kOk, "12345678"},
      // An answer that arrives in two pieces is read whole.
      {"two pieces", "{\"restricted\":true}", true, 4095, AgentResult::kOk,
       "{\"restricted\":true}"},
      // The agent closes without answering.
      {"closed without answer", "", false, 4095, AgentResult::kNoAnswer, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.path() + "/agent.sock";
    TestListener listener;
    ASSERT_TRUE(listener.start(path, TestListener::Mode::kReply, c.reply, 16, c.split));
    std::vector<char> answer(static_cast<size_t>(c.capacity) + 1, '#');
    int32_t len = c.capacity;
    const std::string req = "restricted_network:{\"ip\":\"10.0.0.1\"}\n";
    EXPECT_EQ(qel::agent_request_to(test_endpoint(path), req.data(), req.size(), answer.data(), &len),
              c.result);
    EXPECT_EQ(len, static_cast<int32_t>(c.answer.size()));
    EXPECT_EQ(std::string(answer.data()), c.answer);
    ASSERT_TRUE(listener.wait_for_messages(1));
    EXPECT_EQ(listener.messages().at(0), req);
  }
}

TEST(AgentChannel, LineFeedEndsAnAnswerOnAConnectionLeftOpen) {
  TempDir dir;
  std::string path = dir.path() + "/agent.sock";
  TestListener listener;
  const std::string reply = "{\"restricted_ip_match\":1}\n";
  ASSERT_TRUE(listener.start(path, TestListener::Mode::kReplyHold, reply));
  qel::AgentEndpoint ep = test_endpoint(path);
  // Without the line feed ending the answer this wait would outlast the
  // child's alarm.
  ep.answer_timeout_ms = 60000;
  int rc = run_bounded([&] {
    char answer[128];
    int32_t len = sizeof answer - 1;
    AgentResult r = qel::agent_request_to(ep, "restricted_network:{}\n", 22, answer, &len);
    return r == AgentResult::kOk && std::string(answer) == reply ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

TEST(AgentChannel, BadRequestArgumentsFailWithoutConnecting) {
  TempDir dir;
  std::string path = dir.path() + "/agent.sock";
  TestListener listener;
  ASSERT_TRUE(listener.start(path, TestListener::Mode::kReply, "1"));
  qel::AgentEndpoint ep = test_endpoint(path);
  char answer[8] = "x";
  int32_t zero = 0, negative = -5, ok = 7;
  EXPECT_EQ(qel::agent_request_to(ep, "r:\n", 3, answer, &zero), AgentResult::kNoAnswer);
  EXPECT_EQ(qel::agent_request_to(ep, "r:\n", 3, answer, &negative), AgentResult::kNoAnswer);
  EXPECT_EQ(negative, 0);
  EXPECT_EQ(qel::agent_request_to(ep, "r:\n", 3, nullptr, &ok), AgentResult::kNoAnswer);
  EXPECT_EQ(qel::agent_request_to(ep, nullptr, 3, answer, &ok), AgentResult::kNoAnswer);
  EXPECT_EQ(listener.messages().size(), 0u);
}

TEST(AgentChannel, PeerHangingUpNeverRaisesSigpipe) {
  TempDir dir;
  std::string path = dir.path() + "/agent.sock";
  TestListener listener;
  ASSERT_TRUE(listener.start(path, TestListener::Mode::kHangUp));
  qel::AgentEndpoint ep = test_endpoint(path);
  ep.send_timeout_ms = 10000;
  std::string big(4u << 20, 'y');
  int rc = run_bounded([&] {
    signal(SIGPIPE, SIG_DFL);  // a raised SIGPIPE kills the child
    return code(qel::agent_send_to(ep, big.data(), big.size()));
  });
  EXPECT_EQ(rc, code(AgentResult::kSendFailed));
}

TEST(AgentChannel, WorksWithDescriptorsAbove1023) {
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max < 1300) GTEST_SKIP() << "descriptor limit too low";
  struct rlimit raised = old;
  raised.rlim_cur = 1300;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  TempDir dir;
  std::string path = dir.path() + "/agent.sock";
  TestListener listener;
  ASSERT_TRUE(listener.start(path, TestListener::Mode::kReply, "0"));
  // Take every free descriptor below 1100, so that the channel's socket (and
  // the listener's accepted one) can only be numbered above 1023.
  std::vector<int> fillers;
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(null_fd, 0);
  for (int fd = 0; fd < 1100; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0) continue;
    ASSERT_EQ(dup3(null_fd, fd, O_CLOEXEC), fd);
    fillers.push_back(fd);
  }
  char answer[16];
  int32_t len = sizeof answer - 1;
  AgentResult r = qel::agent_request_to(test_endpoint(path), "restricted_network:{}\n", 22,
                                        answer, &len);
  for (int fd : fillers) close(fd);
  close(null_fd);
  EXPECT_EQ(r, AgentResult::kOk);
  EXPECT_EQ(std::string(answer), "0");
  listener.stop();
  setrlimit(RLIMIT_NOFILE, &old);
}

// Socket descriptors of this process other than the ones in `except`.
std::set<int> socket_fds() {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0)
      out.insert(std::stoi(e.path().filename().string()));
  }
  return out;
}

TEST(AgentChannel, SocketIsCloseOnExec) {
  TempDir dir;
  std::string path = dir.path() + "/agent.sock";
  TestListener listener;
  ASSERT_TRUE(listener.start(path, TestListener::Mode::kSilent));
  std::set<int> before = socket_fds();
  qel::AgentEndpoint ep = test_endpoint(path);
  ep.answer_timeout_ms = 10000;
  AgentResult result = AgentResult::kOk;
  std::thread client([&] {
    char answer[8];
    int32_t len = 7;
    result = qel::agent_request_to(ep, "restricted_network:{}\n", 22, answer, &len);
  });
  // While the client waits for its answer, find its socket.
  ASSERT_TRUE(listener.wait_for_messages(1));
  std::vector<int> held = listener.held();
  std::vector<int> found;
  for (int fd : socket_fds())
    if (!before.count(fd) && std::find(held.begin(), held.end(), fd) == held.end())
      found.push_back(fd);
  ASSERT_EQ(found.size(), 1u);
  std::string info = read_file("/proc/self/fdinfo/" + std::to_string(found[0]));
  size_t at = info.find("flags:");
  ASSERT_NE(at, std::string::npos);
  unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
  EXPECT_NE(flags & O_CLOEXEC, 0u) << info;
  listener.stop();  // ends the wait: the agent closed without answering
  client.join();
  EXPECT_EQ(result, AgentResult::kNoAnswer);
}

TEST(AgentChannel, ListenerOfAnotherUserGetsNothingAndIsNotBelieved) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  TempDir dir;
  std::string sock_dir = dir.path() + "/mendrel";
  ASSERT_EQ(mkdir(sock_dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(sock_dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string path = sock_dir + "/qelaudit.sock";
  ForeignListener foreign;
  ASSERT_TRUE(foreign.start(path, 65534));

  struct Case {
    const char* name;
    uid_t trusted;
    AgentResult send;
    AgentResult request;
  } kCases[] = {
      // The agent must be root: the nobody listener is not used.
      {"trusting root", 0, AgentResult::kUntrusted, AgentResult::kUntrusted},
      // The same listener is used when its user is the trusted one, so the
      // refusal above comes from the user check alone.
      {"trusting its user", 65534, AgentResult::kOk, AgentResult::kOk},
  };
  long expected_bytes = 0;
  const std::string msg = "alert:{}\n", req = "restricted_network:{}\n";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    qel::AgentEndpoint ep = test_endpoint(path, c.trusted);
    EXPECT_EQ(qel::agent_send_to(ep, msg.data(), msg.size()), c.send);
    char answer[16] = "unset";
    int32_t len = sizeof answer - 1;
    EXPECT_EQ(qel::agent_request_to(ep, req.data(), req.size(), answer, &len), c.request);
    if (c.request == AgentResult::kOk) {
      EXPECT_EQ(std::string(answer), "1\n");
      expected_bytes += static_cast<long>(msg.size() + req.size());
    } else {
      EXPECT_EQ(len, 0);
      EXPECT_EQ(std::string(answer), "");
    }
  }
  EXPECT_EQ(foreign.stop(), expected_bytes) << "bytes reached the untrusted listener";
}

TEST(AgentChannel, ExportedCallsWithoutAgentReturnAndKeepErrno) {
  if (access(qel::kAgentSocketPath, F_OK) == 0) GTEST_SKIP() << "an agent socket exists here";
  errno = 777;
  qellib_agent_send("alert:{}\n", 9);
  EXPECT_EQ(errno, 777);
  char answer[8] = "x";
  int32_t len = 7;
  EXPECT_EQ(qellib_agent_request("restricted_network:{}\n", 22, answer, &len), 1);
  EXPECT_EQ(errno, 777);
  EXPECT_EQ(len, 0);
  int32_t len2 = 7;
  EXPECT_EQ(qellib_agent_request("x", -1, answer, &len2), 1);
  EXPECT_EQ(len2, 0);
}

}  // namespace
}  // namespace qeltest
