// The library's messages against the project's own local agent: it records
// each of them as one line, shows them as JSON and answers requests with the
// configured reply.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "audit/internal.h"
#include "audit/test_agent.h"
#include "core/context.h"
#include "audit/test_support.h"
#include "support/test_util.h"

namespace qeltest {
namespace {

constexpr const char* kAgent = QEL_BUILD_DIR "/bin/qelagent";

// The agent on a socket of its own; stdout to out_file.
class LocalAgent {
 public:
  // The child inherits the pipe's write end and learns its number from --ready-fd. One byte on it
  // within ten seconds means the agent is up. On failure pid_ may still hold a child, which the
  // destructor ends and reaps.
  bool start(const std::vector<std::string>& args, const std::string& out_file) {
    int ready[2];
    if (pipe(ready) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(out, 1);
      // The pipe is made without close-on-exec, so this descriptor number stays valid in the agent
      // after execv.
      std::vector<std::string> all = {kAgent, "--ready-fd", std::to_string(ready[1])};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      // The pointers borrow the strings in all, so all must be complete before this loop and
      // outlive the execv.
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(kAgent, argv.data());
      // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied from
      // the test process.
      _exit(127);
    }
    // With this copy left open, an agent that dies early would give no end of file, and the poll
    // would last its full ten seconds.
    close(ready[1]);
    struct pollfd p = {ready[0], POLLIN, 0};
    char c;
    bool ok = poll(&p, 1, 10000) == 1 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    return ok;
  }
  // Gives the exit status, or 128 plus the signal number: an agent killed by SIGTERM itself yields
  // 143, so a result of 0 needs an orderly exit.
  int stop() {
    // Also keeps kill from getting -1, which would signal every process it may reach.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  ~LocalAgent() {
    if (pid_ > 0) stop();
  }

 private:
  pid_t pid_ = -1;
};

TEST(LocalAgent, RecordsShowsAndAnswersWhatTheLibrarySends) {
  if (access(kAgent, X_OK) != 0) GTEST_SKIP() << "qelagent is not built";
  ScopedContext ctx;
  qel::g_ctx.fnwarden = 0;
  qel::g_ctx.boxwarden = 0;
  qel::g_ctx.container_id = const_cast<char*>("c0ffee");
  qel::g_ctx.profile_id = const_cast<char*>("prof-1");
  TempDir dir;
  std::string sock = dir.path() + "/mendrel/qelaudit.sock";
  std::string log = dir.path() + "/events.log", out = dir.path() + "/agent.out";
  const std::string reply = "{\"restricted_ip_match\":1}";
  LocalAgent agent;
  ASSERT_TRUE(agent.start({"--socket", sock, "--log", log, "--pretty", "--reply",
                           "restricted_network:=" + reply},
                          out));
  qel::AgentEndpoint ep = test_endpoint(sock);
  qel::audit_event_to(ep, "file", "exec", "/usr/bin/nc", nullptr, "sh", nullptr, 2, 14, 10);
  qel::profile_path_to(ep, "/usr/bin/nc", "x");
  qel::report_state_to(ep, 1, 1);
  char answer[4096];
  // The capacity leaves out one byte, because agent_request_to writes a terminating zero after a
  // full answer.
  int32_t len = sizeof answer - 1;
  const std::string req = "restricted_network:{\"restricted_ip\":\"10.0.0.1\"}\n";
  EXPECT_EQ(qel::agent_request_to(ep, req.data(), req.size(), answer, &len), qel::AgentResult::kOk);
  EXPECT_EQ(std::string(answer, static_cast<size_t>(len)), reply);
  // Stopping waits for the agent to exit, so both files are read only after it has finished
  // writing.
  EXPECT_EQ(agent.stop(), 0);

  std::vector<std::string> lines;
  std::string text = read_file(log);
  // Text after the last line feed is not counted as a line.
  for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 4u) << text;
  const char* kKinds[] = {"alert:{", "profile:rec:{", "report:state:{", "restricted_network:{"};
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(lines[i].rfind(kKinds[i], 0), 0u) << lines[i];
  // The event as one readable line; the other records with the kind on its
  // own line and the JSON indented.
  std::string shown = read_file(out);
  for (const char* kind : {"profile:rec:\n{\n", "report:state:\n{\n"})
    EXPECT_NE(shown.find(kind), std::string::npos) << kind << " in\n" << shown;
  EXPECT_NE(shown.find(" DENY  exec file:/usr/bin/nc  by sh["), std::string::npos) << shown;
  EXPECT_NE(shown.find("program in the block list"), std::string::npos) << shown;
}

}  // namespace
}  // namespace qeltest
