// The audit program of serverless-function mode: the event is its one
// argument, no descriptor of the host reaches it, the library is not
// preloaded into it, and a wait interrupted by signals still waits.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include "audit/internal.h"
#include "audit/test_agent.h"
#include "core/context.h"
#include "audit/test_support.h"
#include "support/test_util.h"

namespace qeltest {
namespace {

// Descriptor numbers listed one a line.
std::vector<std::string> split_fds(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0, nl;
  while ((nl = text.find('\n', start)) != std::string::npos) {
    if (nl > start) out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Writes an audit program into dir that records its argument count, its
// first argument, its descriptors and its environment into files of dir.
void write_program(const TempDir& dir, const std::string& extra = "") {
  std::string d = dir.path();
  std::string script = "#!/bin/sh\n" + extra +
                       "printf '%s' \"$#\" > " + d + "/argc\n"
                       "printf '%s' \"$1\" > " + d + "/arg1\n"
                       "ls /proc/self/fd > " + d + "/fds\n"
                       "env > " + d + "/env\n"
                       "echo done > " + d + "/done\n";
  std::string path = dir.write("audit", script);
  ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

TEST(AuditProgram, GetsTheEventAsOneArgumentAndNothingElse) {
  ScopedContext ctx;
  TempDir dir;
  write_program(dir);
  qel::g_ctx.fnwarden = 1;
  qel::g_ctx.fnwarden_dir = const_cast<char*>(dir.path().c_str());
  qel::g_ctx.container_id = const_cast<char*>("fn");
  qel::g_ctx.user_name = const_cast<char*>("sbx_user");
  qel::g_ctx.aws_region = const_cast<char*>("eu-west-1");
  qel::g_ctx.aws_lambda_function = const_cast<char*>("handler");
  // A descriptor the program must not inherit, and a preload it must not get.
  int null_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  int leak = dup2(null_fd, 77);
  close(null_fd);
  ASSERT_EQ(leak, 77);
  ScopedEnv preload("LD_PRELOAD", "/nonexistent/qellib.so");
  char command[] = "python3 -c 'print(\"x y\")'\nsecond line";
  qel::audit_event_to(test_endpoint(dir.path() + "/unused.sock"), "file", "open write",
                      "/tmp/a b \"c\"", nullptr, "python3", command, 2, 80, 37);
  close(leak);

  EXPECT_EQ(read_file(dir.path() + "/argc"), "1");
  std::string arg = read_file(dir.path() + "/arg1");
  ASSERT_FALSE(arg.empty());
  EXPECT_EQ(arg.back(), '\n');
  EXPECT_EQ(arg.find('\n'), arg.size() - 1);
  cJSON* doc = cJSON_Parse(arg.c_str());
  ASSERT_NE(doc, nullptr) << arg;
  EXPECT_STREQ(cJSON_GetObjectItem(doc, "type")->valuestring, "audit");
  EXPECT_STREQ(cJSON_GetObjectItem(doc, "resource")->valuestring, "file:/tmp/a b \"c\"");
  EXPECT_STREQ(cJSON_GetObjectItem(doc, "command")->valuestring, command);
  EXPECT_STREQ(cJSON_GetObjectItem(doc, "action")->valuestring, "open write");
  EXPECT_STREQ(cJSON_GetObjectItem(doc, "location")->valuestring, "eu-west-1");
  cJSON_Delete(doc);

  std::vector<std::string> fds = split_fds(read_file(dir.path() + "/fds"));
  // 0, 1, 2 and the descriptor ls itself reads the directory with.
  EXPECT_LE(fds.size(), 4u) << read_file(dir.path() + "/fds");
  for (const auto& fd : fds) EXPECT_NE(fd, "77");
  EXPECT_EQ(read_file(dir.path() + "/env").find("LD_PRELOAD="), std::string::npos);
}

TEST(AuditProgram, MissingOrUnnamedProgramFailsQuietly) {
  TempDir dir;
  EXPECT_LT(qel::run_audit_program(dir.path().c_str(), "{}\n"), 0);
  EXPECT_LT(qel::run_audit_program(nullptr, "{}\n"), 0);
  std::string long_dir(2000, 'd');
  EXPECT_LT(qel::run_audit_program(long_dir.c_str(), "{}\n"), 0);
}

std::atomic<int> g_signals;
void count_signal(int) { g_signals.fetch_add(1); }

TEST(AuditProgram, WaitInterruptedBySignalsStillWaitsForTheProgram) {
  TempDir dir;
  write_program(dir, "sleep 0.3\n");
  struct sigaction sa = {}, old;
  sa.sa_handler = count_signal;  // no SA_RESTART: waitpid sees EINTR
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  pthread_t self = pthread_self();
  std::atomic<bool> stop{false};
  std::thread pester([&] {
    while (!stop.load()) {
      pthread_kill(self, SIGUSR1);
      usleep(20000);
    }
  });
  int rc = qel::run_audit_program(dir.path().c_str(), "{\"a\":1}\n");
  stop = true;
  pester.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(dir.path() + "/done"), "done\n") << "returned before the program ended";
  EXPECT_EQ(read_file(dir.path() + "/arg1"), "{\"a\":1}\n");
}

}  // namespace
}  // namespace qeltest
