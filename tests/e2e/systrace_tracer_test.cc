// Programs the library reaches only through syscall tracing: a Go program
// whose runtime forks and execs with its own system calls, and statically
// linked programs, before which the tracer stand-in of qelagent is told.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

constexpr const char* kBin = QEL_BUILD_DIR "/bin/";

std::string program(const char* name) { return std::string(kBin) + name; }

bool exists(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

// Milliseconds the exec waited for the tracer, from the log line that ends
// with `what` and " after N ms"; -1 when there is none.
long waited_ms(const std::string& log, const std::string& what) {
  std::string key = what + " after ";
  size_t at = log.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(log.c_str() + at + key.size(), nullptr, 10);
}

// Whether this build found the compilers of the foreign programs.
constexpr bool kHaveGo = QEL_HAVE_GO;
constexpr bool kHaveMusl = QEL_HAVE_MUSL;
constexpr const char* kNoGo = "go is not installed (scripts/setup installs golang-go)";

// A runtime directory with syscall tracing on (or off) that blocks /usr/bin/id.
class TracedDir {
 public:
  explicit TracedDir(bool tracing = true) {
    dir_.write("cont/cont.info", "contname=qeltest\ncontid=qel-trace-test\nrt_policies='rt'\n");
    dir_.write("rtpol/rt.json", R"({"name": "block-id", "block_executables": ["/usr/bin/id"]})");
    dir_.write("mode/mode.dat", mode_record(true));
    dir_.write("cont/policy.dat", minimal_image_profile("traced", "", tracing ? 1 : 0));
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

// How many announcements the tracer received.
size_t announcements(const std::vector<std::string>& events) {
  size_t n = 0;
  for (const auto& e : events) n += e == "v0:started" ? 1 : 0;
  return n;
}

TEST(GoRuntime, ExecOfABlockedProgramIsRefusedUnderTracing) {
  const std::string go = program("qeltest_go_dynamic");
  if (!kHaveGo) GTEST_SKIP() << kNoGo;
  ASSERT_TRUE(exists(go)) << go << " was not built";
  struct Case {
    const char* name;
    bool tracing;
    bool library;
    const char* id_line;  // how the run of id ends (a prefix)
    size_t alerts;        // alerts for id
  } kCases[] = {
      // The runtime's own clone and execve meet the exec decision: the exec
      // fails with EACCES and id never starts.
      {"tracing", true, true, "/usr/bin/id: EACCES", 1},
      // Without tracing the exec itself is not seen: id starts, and its own
      // start-up check refuses it.
      {"not tracing", false, true, "/usr/bin/id: exit status 1", 1},
      {"without the library", true, false, "/usr/bin/id: ok \"uid=", 0},
  };
  // The thread checker's runtime holds a signal that arrives while a thread
  // runs ordinary code and hands it to the program's handler at the thread's
  // next intercepted call, on whatever stack that call runs on. Under tracing
  // that call is made in the library's system-call handler, on its gate
  // stack, and the Go runtime aborts a handler that is not on its own signal
  // stack ("non-Go code set up signal handler without SA_ONSTACK flag").
  bool skipped_tracing = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.tracing && c.library && thread_checker_loaded()) {
      skipped_tracing = true;
      continue;
    }
    TracedDir rt(c.tracing);
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.library = c.library;
    QelrunResult r = run_qelrun({"/bin/sh", "-c", "cd / && exec " + go + " /usr/bin/true /usr/bin/id /usr/bin/pwd"}, o);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out << tail(r.err);
    // The allowed runs behave as they do without the library.
    EXPECT_EQ(lines[0], "/usr/bin/true: ok \"\"");
    EXPECT_EQ(lines[2], "/usr/bin/pwd: ok \"/\\n\"");
    EXPECT_EQ(lines[1].rfind(c.id_line, 0), 0u) << lines[1];
    std::vector<std::string> a = alerts(r.events);
    ASSERT_EQ(a.size(), c.alerts) << testing::PrintToString(r.events);
    for (const std::string& e : a) {
      EXPECT_TRUE(contains(e, member("rule", "block-id"))) << e;
      EXPECT_TRUE(contains(e, member("resource", "file:/usr/bin/id"))) << e;
    }
  }
  if (skipped_tracing)
    GTEST_SKIP() << "thread-checker build: the traced row is not run (the runtime hands signals to the Go "
                    "runtime off its signal stack); the other rows ran";
}

TEST(TracerHandshake, StaticProgramsAreAnnouncedAndRunAsBefore) {
  TempDir scripts;
  std::string on_static = scripts.write("on_static.sh", "#!" + program("qeltest_static") + "\n");
  ASSERT_EQ(chmod(on_static.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string prog;
    const char* tracer;  // qelagent --tracer mode
    bool tracing;
    size_t announced;
    const char* log;  // a line of the diagnostic log, or null
    long min_ms, max_ms;  // how long the exec waited for the tracer
    bool available = true;
  } kCases[] = {
      {"gcc -static", program("qeltest_static"), "go", true, 1, "the tracer said go", 0, 2000},
      {"gcc -static-pie", program("qeltest_static_pie"), "go", true, 1, "the tracer said go", 0, 2000},
      {"musl-gcc", program("qeltest_static_musl"), "go", true, 1, "the tracer said go", 0, 2000, kHaveMusl},
      {"script on a static interpreter", on_static, "go", true, 1, "the tracer said go", 0, 2000},
      {"another message before go", program("qeltest_static"), "other", true, 1, "the tracer said go", 0, 2000},
      {"go after a delay", program("qeltest_static"), "delay=300", true, 1, "the tracer said go", 290, 2300},
      // A tracer that hangs up or never answers: the program still runs,
      // the first at once, the second after the handshake's time-out of
      // 3 s (and not the minute that the silent tracer holds on).
      {"tracer hangs up", program("qeltest_static"), "close", true, 1, "the tracer did not say go", 0, 2000},
      {"silent tracer", program("qeltest_static"), "silent", true, 1, "the tracer did not say go", 2900, 5000},
      {"no tracer", program("qeltest_static"), "", true, 0, "no tracer listens", 0, 2000},
      {"not tracing", program("qeltest_static"), "go", false, 0, nullptr, 0, 0},
  };
  bool skipped = false;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (!c.available) {
      skipped = true;
      continue;
    }
    if (!exists(c.prog)) {
      ADD_FAILURE() << c.prog << " was not built";
      continue;
    }
    TracedDir rt(c.tracing);
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.env = {"QELLIB_DEBUG=1"};
    if (*c.tracer != '\0') o.extra_args = {std::string("--agent-arg=--tracer=") + c.tracer};
    QelrunResult r = run_qelrun({"/bin/sh", "-c", c.prog + "; echo \"rc $?\""}, o);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    // The program ran, and the tracer's connection was not left to it.
    EXPECT_EQ(r.out, "static ran, sockets 0\nrc 0\n") << tail(r.err);
    EXPECT_EQ(announcements(r.events), c.announced) << testing::PrintToString(r.events);
    if (c.log != nullptr) {
      long ms = waited_ms(r.err, c.log);
      EXPECT_GE(ms, c.min_ms) << tail(r.err);
      EXPECT_LE(ms, c.max_ms) << tail(r.err);
    } else {
      EXPECT_FALSE(contains(r.err, "qellibtrace: static program")) << tail(r.err);
    }
  }
  if (skipped) GTEST_SKIP() << "musl-gcc is not installed (scripts/setup installs musl-tools): its row did not run";
}

TEST(TracerHandshake, DynamicProgramsAreNotAnnounced) {
  TracedDir rt;
  QelrunOptions o;
  o.policy_dir = rt.path();
  o.extra_args = {"--agent-arg=--tracer=go"};
  QelrunResult r = run_qelrun({"/bin/sh", "-c", "/usr/bin/true && /bin/sh -c 'echo dyn'"}, o);
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out, "dyn\n");
  EXPECT_EQ(announcements(r.events), 0u) << testing::PrintToString(r.events);
}

TEST(TracerHandshake, GoProgramsAnnounceAndAreAnnounced) {
  const std::string go = program("qeltest_go_dynamic");
  const std::string go_static = program("qeltest_go_static");
  if (!kHaveGo) GTEST_SKIP() << kNoGo;
  ASSERT_TRUE(exists(go) && exists(go_static)) << "the Go programs were not built";
  TracedDir rt;
  QelrunOptions o;
  o.policy_dir = rt.path();
  o.extra_args = {"--agent-arg=--tracer=go"};
  // The static Go program is announced when the shell runs it; the dynamic
  // Go program's runtime execs a static C program from a child that shares
  // its memory, which is announced too.
  QelrunResult r = run_qelrun({"/bin/sh", "-c", go_static + " /usr/bin/true; " + go + " " + program("qeltest_static")}, o);
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out, "/usr/bin/true: ok \"\"\n" + program("qeltest_static") + ": ok \"static ran, sockets 0\\n\"\n")
      << tail(r.err);
  EXPECT_EQ(announcements(r.events), 2u) << testing::PrintToString(r.events);
}

}  // namespace
}  // namespace qeltest
