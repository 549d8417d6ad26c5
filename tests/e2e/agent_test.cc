// The local agent on a socket of its own: what it records, shows and answers,
// and how it sets up and gives up its socket.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/runner.h"

namespace qeltest {
namespace {

struct AgentFiles {
  TempDir dir;
  std::string socket = dir.path() + "/run/mendrel/qelaudit.sock";
  std::string log = dir.path() + "/events.log";
  std::string out = dir.path() + "/agent.out";
};

TEST(Agent, RecordsEveryLineVerbatim) {
  struct Case {
    const char* name;
    std::vector<std::string> connections;  // one message per connection
    std::string log;                       // expected log afterwards
  } kCases[] = {
      // The library's framing: one terminated line per connection.
      {"one line", {"alert:{\"a\":1}\n"}, "alert:{\"a\":1}\n"},
      // Each connection is a message of its own, kept in arrival order.
      {"two connections", {"profile:rec:{}\n", "report:state:{\"state\":1}\n"},
       "profile:rec:{}\nreport:state:{\"state\":1}\n"},
      // Several lines on one connection are recorded one by one.
      {"two lines, one connection", {"portscan:a\nportscan:b\n"}, "portscan:a\nportscan:b\n"},
      // A last piece without line feed still counts as a line.
      {"unterminated", {"alert:{\"cut\":true}"}, "alert:{\"cut\":true}\n"},
      // A connection that sends nothing records nothing.
      {"empty connection", {""}, ""},
      // Bytes are kept as they came: blanks, backslashes, UTF-8, CR.
      {"odd bytes", {"alert: {\"p\":\"C:\\\\x\\u00e9 \xc3\xa9\"}\r\n"},
       "alert: {\"p\":\"C:\\\\x\\u00e9 \xc3\xa9\"}\r\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentFiles f;
    AgentProcess agent;
    ASSERT_TRUE(agent.start(f.socket, f.log, f.out));
    for (const auto& m : c.connections) EXPECT_TRUE(send_to_socket(f.socket, m));
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_EQ(read_file(f.log), c.log);
    EXPECT_EQ(read_file(f.out), "") << "nothing on stdout without --pretty";
  }
}

TEST(Agent, PrettyPrintsKindAndIndentedJson) {
  struct Case {
    const char* line;
    const char* shown;
  } kCases[] = {
      // An audit event: one line with verdict, action, resource, process,
      // policy and the reason in words.
      {R"(alert:{"time":0,"action":"open64 read","resource":"file:/etc/shadow","process":"/usr/bin/cat","pid":9,"allow":2,"reason":13,"control":29,"rule":"p"})",
       nullptr},
      // Other messages: kind prefix on its own line, then the JSON indented.
      {"report:state:{\"a\":1,\"b\":\"x\"}", "report:state:\n{\n\t\"a\":\t1,\n\t\"b\":\t\"x\"\n}\n"},
      // Kinds with two parts keep both.
      {"profile:rec:{\"time\":5}", "profile:rec:\n{\n\t\"time\":\t5\n}\n"},
      // A payload that is not JSON is shown as received.
      {"restricted_network:10.0.0.1", "restricted_network:10.0.0.1\n"},
      // Broken JSON too.
      {"alert:{\"a\":", "alert:{\"a\":\n"},
      // Trailing bytes after the document make it not JSON.
      {"alert:{} tail", "alert:{} tail\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    AgentFiles f;
    AgentProcess agent;
    ASSERT_TRUE(agent.start(f.socket, f.log, f.out, {"--pretty"}));
    EXPECT_TRUE(send_to_socket(f.socket, std::string(c.line) + "\n"));
    EXPECT_EQ(agent.stop(), 0);
    if (c.shown != nullptr) {
      EXPECT_EQ(read_file(f.out), c.shown);
    } else {
      // The clock of the line is the machine's local time of day.
      std::string shown = read_file(f.out);
      ASSERT_GT(shown.size(), 9u) << shown;
      EXPECT_EQ(shown.substr(8), " DENY  open read file:/etc/shadow  by /usr/bin/cat[9]  policy p: blocked file\n");
    }
    EXPECT_EQ(read_file(f.log), std::string(c.line) + "\n");
  }
}

TEST(Agent, JsonLinesOnStandardOutput) {
  AgentFiles f;
  AgentProcess agent;
  ASSERT_TRUE(agent.start(f.socket, f.log, f.out, {"--json"}));
  EXPECT_TRUE(send_to_socket(f.socket, "alert:{\"allow\":2}\n"));
  EXPECT_TRUE(send_to_socket(f.socket, "not a kind\n"));
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(read_file(f.out), "{\"kind\":\"alert\",\"allow\":2}\n{\"kind\":\"\",\"text\":\"not a kind\"}\n");
  EXPECT_EQ(read_file(f.log), "alert:{\"allow\":2}\nnot a kind\n") << "the log keeps the lines as received";
}

// Each message becomes one whole JSON line as it arrives, not when the agent
// ends: json.tool reads every line while the agent still runs.
TEST(Agent, JsonLinesParseWhileTheAgentRuns) {
  AgentFiles f;
  AgentProcess agent;
  ASSERT_TRUE(agent.start(f.socket, f.log, f.out, {"--json"}));
  const std::vector<std::string> sent = {
      R"(alert:{"allow":2,"action":"exec","resource":"file:/usr/bin/nc","reason":14,"control":10})",
      R"(profile:rec:{"time":1,"path":"/bin/sh"})",
      "restricted_network:10.0.0.1",
      "alert:{\"broken\":",
  };
  for (const auto& l : sent) EXPECT_TRUE(send_to_socket(f.socket, l + "\n"));
  std::string got;
  for (int i = 0; i < 400 && std::count(got.begin(), got.end(), '\n') < static_cast<long>(sent.size()); ++i) {
    usleep(50 * 1000);
    got = read_file(f.out);
  }
  ASSERT_EQ(std::count(got.begin(), got.end(), '\n'), static_cast<long>(sent.size())) << got;
  ASSERT_EQ(kill(agent.pid(), 0), 0) << "the agent must still run";
  RunResult parsed = run_command({kPython, "-m", "json.tool", "--json-lines", "--compact", f.out});
  EXPECT_EQ(parsed.status, 0) << parsed.err << got;
  EXPECT_EQ(split_lines(parsed.out).size(), sent.size()) << parsed.out;
  EXPECT_EQ(agent.stop(), 0);
}

TEST(Agent, CreatesSocketDirectoryAndRemovesSocketOnExit) {
  AgentFiles f;
  AgentProcess agent;
  std::string dir = std::filesystem::path(f.socket).parent_path();
  // A directory it makes on the host is named on standard error; one that
  // is there already is not.
  std::string said = capture_stderr([&] { ASSERT_TRUE(agent.start(f.socket, f.log, f.out)); });
  EXPECT_NE(said.find("qelagent: created " + dir + " for the socket\n"), std::string::npos) << said;
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(stat(f.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_NE(access(f.socket.c_str(), F_OK), 0) << "socket left behind";
  AgentProcess again;
  said = capture_stderr([&] { ASSERT_TRUE(again.start(f.socket, f.log, f.out)); });
  EXPECT_EQ(said.find("created"), std::string::npos) << said;
  EXPECT_EQ(again.stop(), 0);
}

TEST(Agent, StopsOnSigint) {
  AgentFiles f;
  AgentProcess agent;
  ASSERT_TRUE(agent.start(f.socket, f.log, f.out));
  ASSERT_EQ(kill(agent.pid(), SIGINT), 0);
  EXPECT_EQ(agent.wait_exit(), 0);
  EXPECT_NE(access(f.socket.c_str(), F_OK), 0);
}

// Every start and stop of a test run's agent sends its stop signal as soon
// as the agent is ready; one the agent misses hangs the run. Many rounds,
// each stopped the moment it says it is ready, while its threads are still
// starting and before its loop first waits.
TEST(Agent, StopsOnASignalSentAsSoonAsItIsReady) {
  constexpr int kRounds = 40;
  struct Case {
    const char* name;
    int sig;
    bool tracer;  // with the tracer's accept thread running as well
  } kCases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT", SIGINT, false},
      {"SIGTERM, tracer thread", SIGTERM, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    AgentFiles f;
    std::vector<std::string> args;
    if (c.tracer) args = {"--tracer", "go", "--tracer-socket", f.dir.path() + "/run/mendrel/qeltrace.sock"};
    int stopped = 0;
    for (int round = 0; round < kRounds; ++round) {
      AgentProcess agent;
      ASSERT_TRUE(agent.start(f.socket, f.log, f.out, args)) << "round " << round;
      ASSERT_EQ(kill(agent.pid(), c.sig), 0);
      int st = agent.wait_exit();
      EXPECT_EQ(st, 0) << "round " << round << " (-1: it did not stop and was killed)";
      if (st == 0) ++stopped;
    }
    EXPECT_EQ(stopped, kRounds);
  }
}

// The stop signals as one thread of the agent sees them, from its status
// file: whether they are blocked, and whether a handler is installed.
struct StopSignalMask {
  bool blocked = false;
  bool caught = false;
};

bool read_stop_signal_mask(const std::string& status_path, StopSignalMask* out) {
  std::istringstream in(read_file(status_path));
  const unsigned long long stop_bits = (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
  int seen = 0;
  for (std::string line; std::getline(in, line);) {
    bool blk = line.rfind("SigBlk:", 0) == 0, cgt = line.rfind("SigCgt:", 0) == 0;
    if (!blk && !cgt) continue;
    unsigned long long bits = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    if (blk) out->blocked = (bits & stop_bits) == stop_bits;
    if (cgt) out->caught = (bits & stop_bits) != 0;
    ++seen;
  }
  return seen == 2;
}

// A stop signal is taken by the serving loop from a descriptor, never by an
// asynchronous handler on whichever thread the kernel picks: every thread
// of a running agent (the writer and the tracer's included) keeps SIGTERM
// and SIGINT blocked, and none has a handler for them.
TEST(Agent, EveryThreadKeepsTheStopSignalsBlocked) {
  AgentFiles f;
  AgentProcess agent;
  ASSERT_TRUE(agent.start(f.socket, f.log, f.out,
                          {"--tracer", "go", "--tracer-socket", f.dir.path() + "/run/mendrel/qeltrace.sock"}));
  // The writer thread writes the log: once the line is there, it runs.
  ASSERT_TRUE(send_to_socket(f.socket, "alert:{}\n"));
  for (int i = 0; i < 1000 && read_file(f.log) != "alert:{}\n"; ++i) usleep(10 * 1000);
  ASSERT_EQ(read_file(f.log), "alert:{}\n");
  std::string tasks = "/proc/" + std::to_string(agent.pid()) + "/task";
  int threads = 0;
  for (const auto& t : std::filesystem::directory_iterator(tasks)) {
    SCOPED_TRACE(t.path().string());
    StopSignalMask m;
    ASSERT_TRUE(read_stop_signal_mask(t.path().string() + "/status", &m));
    EXPECT_TRUE(m.blocked);
    EXPECT_FALSE(m.caught);
    ++threads;
  }
  // The main thread, the writer and the tracer's accept thread at least.
  EXPECT_GE(threads, 3);
  EXPECT_EQ(agent.stop(), 0);
}

TEST(Agent, ReplacesStaleSocketButNotALiveAgentOrAFile) {
  // A socket whose agent died: bound once, nobody listening any more.
  {
    AgentFiles f;
    std::filesystem::create_directories(std::filesystem::path(f.socket).parent_path());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", f.socket.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
    AgentProcess agent;
    ASSERT_TRUE(agent.start(f.socket, f.log, f.out));
    EXPECT_TRUE(send_to_socket(f.socket, "alert:{}\n"));
    EXPECT_EQ(agent.stop(), 0);
    EXPECT_EQ(read_file(f.log), "alert:{}\n");
  }
  // A second agent on the socket of a live one gives up and leaves it alone.
  {
    AgentFiles f;
    AgentProcess first, second;
    ASSERT_TRUE(first.start(f.socket, f.log, f.out));
    EXPECT_FALSE(second.start(f.socket, f.dir.path() + "/second.log", f.dir.path() + "/second.out"));
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_TRUE(send_to_socket(f.socket, "alert:{\"still\":1}\n"));
    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(read_file(f.log), "alert:{\"still\":1}\n");
  }
  // Something that is not a socket is never removed.
  {
    AgentFiles f;
    f.dir.write("run/mendrel/qelaudit.sock", "keep me");
    AgentProcess agent;
    EXPECT_FALSE(agent.start(f.socket, f.log, f.out));
    EXPECT_EQ(agent.wait_exit(), 1);
    EXPECT_EQ(read_file(f.socket), "keep me");
  }
}

TEST(Agent, ReadsWhatWasQueuedBeforeTheStopSignal) {
  AgentFiles f;
  AgentProcess agent;
  ASSERT_TRUE(agent.start(f.socket, f.log, f.out));
  std::multiset<std::string> expected;
  for (int i = 0; i < 50; ++i) {
    std::string line = "alert:{\"n\":" + std::to_string(i) + "}";
    ASSERT_TRUE(send_to_socket(f.socket, line + "\n"));
    expected.insert(line);
  }
  // The connections are all queued or served by now; none may be lost. Each
  // message is a connection of its own, and one taken before its sender
  // wrote is served after a later one that came whole: only the set of lines
  // is the agent's promise, not their order.
  EXPECT_EQ(agent.stop(), 0);
  std::multiset<std::string> got;
  std::istringstream log(read_file(f.log));
  for (std::string line; std::getline(log, line);) got.insert(line);
  EXPECT_EQ(got, expected);
}

TEST(Agent, SilentClientDoesNotHoldTheAgent) {
  AgentFiles f;
  AgentProcess agent;
  ASSERT_TRUE(agent.start(f.socket, f.log, f.out, {"--read-timeout", "200"}));
  int silent = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", f.socket.c_str());
  ASSERT_EQ(connect(silent, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(send_to_socket(f.socket, "alert:{\"after\":1}\n"));
  // The silent client stays open until the agent is gone: the agent must
  // give up on it by itself to serve the second client and to exit.
  EXPECT_EQ(agent.stop(), 0);
  close(silent);
  EXPECT_EQ(read_file(f.log), "alert:{\"after\":1}\n");
}

// One message on a connection of its own, whose connect and send give up
// after limit_s seconds (a client of an agent that stopped taking them).
bool send_within(const std::string& path, const std::string& data, int limit_s) {
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct timeval tv = {limit_s, 0};
  bool ok = setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0 &&
            connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0 &&
            send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  close(fd);
  return ok;
}

// The agent's pretty output goes to a pipe that nobody reads: once the pipe
// is full every write of it waits, yet the agent keeps taking connections.
// More messages than the listen queue holds are sent, so an agent whose
// accepts waited for its output would leave the later clients unserved (they
// give up after 20 s each instead of hanging the test). Once the pipe is
// read, every line reaches the log.
TEST(Agent, SlowOutputDoesNotHoldUpItsAccepts) {
  AgentFiles f;
  const std::string fifo = f.dir.path() + "/agent.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  AgentProcess agent;
  ASSERT_TRUE(agent.start(f.socket, f.log, fifo, {"--pretty"}));
  // Beyond what the pipe holds (about a thousand of these lines fill it)
  // plus the system's largest listen queue.
  int messages = 5000;
  std::string somaxconn = read_file("/proc/sys/net/core/somaxconn");
  if (!somaxconn.empty()) messages += std::stoi(somaxconn);
  int sent = 0;
  for (int i = 0; i < messages; ++i) {
    if (!send_within(f.socket, "alert:{\"n\":" + std::to_string(i) + ",\"resource\":\"file:/srv/data\"}\n", 20))
      break;
    ++sent;
  }
  EXPECT_EQ(sent, messages);
  // Now the pipe is read to its end, which comes when the agent is gone.
  ASSERT_EQ(fcntl(reader, F_SETFL, 0), 0);
  size_t shown = 0;
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(reader, buf, sizeof buf)) > 0) shown += static_cast<size_t>(n);
  });
  EXPECT_EQ(agent.stop(), 0);
  drain.join();
  close(reader);
  EXPECT_GT(shown, size_t{65536}) << "the output must have filled the pipe";
  std::string log = read_file(f.log);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), sent);
}

TEST(Agent, AnswersConfiguredRequests) {
  AgentFiles f;
  AgentProcess agent;
  ASSERT_TRUE(agent.start(f.socket, f.log, f.out,
                          {"--answer", "restricted_network:=1", "--answer", "v0:started=v0:go"}));
  struct Case {
    const char* request;
    bool half_close;    // end the message by closing our side, then read
    const char* reply;  // what comes back before the agent closes
  } kCases[] = {
      // A request line gets the configured answer on the same connection.
      {"restricted_network:{\"ip\":\"127.0.0.1\"}\n", false, "1"},
      // A bare message without line feed, the peer waiting: answered when it
      // is exactly the configured text.
      {"v0:started", false, "v0:go"},
      // Any other line gets no answer: the agent just closes after EOF.
      {"alert:{}\n", true, ""},
      // An incomplete bare message is not answered before it is whole.
      {"v0:sta", true, ""},
  };
  std::string expected_log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    std::string reply = "unset";
    if (c.half_close) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s", f.socket.c_str());
      ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_GT(write(fd, c.request, strlen(c.request)), 0);
      shutdown(fd, SHUT_WR);
      char buf[16];
      EXPECT_EQ(read(fd, buf, sizeof buf), 0);
      close(fd);
    } else {
      ASSERT_TRUE(send_to_socket(f.socket, c.request, &reply));
      EXPECT_EQ(reply, c.reply);
    }
    expected_log += c.request;
    if (expected_log.back() != '\n') expected_log += '\n';
  }
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(read_file(f.log), expected_log);
}

TEST(Agent, AnswersRestrictedDestinationsFromItsLists) {
  AgentFiles f;
  std::string list = f.dir.write("restricted.txt", "# malicious\n  10.6.6.6 \n\n*.evil.test\n");
  AgentProcess agent;
  ASSERT_TRUE(agent.start(f.socket, f.log, f.out,
                          {"--restricted", "192.0.2.1", "--restricted-file", list, "--crypto", "pool.mine.test"}));
  auto answer = [](int ip, int dns, int crypto) {
    return "{\"restricted_ip_match\":" + std::to_string(ip) + ",\"restricted_dns_match\":" +
           std::to_string(dns) + ",\"crypto_dns_match\":" + std::to_string(crypto) + "}\n";
  };
  struct Case {
    const char* request;
    std::string reply;
  } kCases[] = {
      // An address from the command line.
      {R"({"restricted_ip":"192.0.2.1","restricted_dns":""})", answer(1, 0, 0)},
      // An address from the file, blanks around it ignored.
      {R"({"restricted_ip":"10.6.6.6"})", answer(1, 0, 0)},
      // A name matching a pattern of the file, in another letter case.
      {R"({"restricted_ip":"10.0.0.1","restricted_dns":"WWW.Evil.test"})", answer(0, 1, 0)},
      // The crypto list answers only the crypto question.
      {R"({"restricted_dns":"pool.mine.test","crypto_dns":"pool.mine.test"})", answer(0, 0, 1)},
      // Nothing listed.
      {R"({"restricted_ip":"10.0.0.1","restricted_dns":"good.test","crypto_dns":"good.test"})", answer(0, 0, 0)},
      // A comment line is not an entry.
      {R"({"restricted_dns":"# malicious"})", answer(0, 0, 0)},
      // A request that is not JSON gets no answer.
      {"not json", ""},
  };
  std::string expected_log;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.request);
    std::string line = std::string("restricted_network:") + c.request + "\n";
    std::string reply = "unset";
    if (c.reply.empty()) {
      // No answer: the agent waits for more until we close our side.
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      struct sockaddr_un addr = {};
      addr.sun_family = AF_UNIX;
      snprintf(addr.sun_path, sizeof addr.sun_path, "%s", f.socket.c_str());
      ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
      ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
      shutdown(fd, SHUT_WR);
      char buf[16];
      EXPECT_EQ(read(fd, buf, sizeof buf), 0);
      close(fd);
    } else {
      ASSERT_TRUE(send_to_socket(f.socket, line, &reply));
      EXPECT_EQ(reply, c.reply);
    }
    expected_log += line;
  }
  EXPECT_EQ(agent.stop(), 0);
  EXPECT_EQ(read_file(f.log), expected_log);
}

TEST(Agent, RejectsBadArguments) {
  struct Case {
    std::vector<std::string> args;
  } kCases[] = {
      {{"--bogus"}},                  // unknown option
      {{"--ready-fd", "x"}},          // not a number
      {{"--answer", "no-equals"}},    // answer without PREFIX=TEXT
      {{"--log"}},                    // missing value
      {{"--restricted-file", "/nonexistent/list"}},  // unreadable list
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> argv = {kQelagent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_command(argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage: qelagent"), std::string::npos);
  }
}

}  // namespace
}  // namespace qeltest
