// Programs that make their own system calls, under syscall tracing: every
// site shape runs as before, and raw process creation meets the same
// decisions as the C library's calls.
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

constexpr const char* kRaw = QEL_BUILD_DIR "/bin/qeltest_raw_syscalls";

// A runtime directory whose image profile turns syscall tracing on (or
// off), with a runtime policy that blocks /usr/bin/id.
class TraceRuntime {
 public:
  explicit TraceRuntime(bool tracing = true, const std::string& policy =
                                                 R"({"name": "block-id", "block_executables": ["/usr/bin/id"]})",
                        const std::string& extra_info = "") {
    dir_.write("cont/cont.info",
               "contname=qeltest\ncontid=qel-trace-test\nrt_policies='rt'\n" + extra_info);
    dir_.write("rtpol/rt.json", policy);
    dir_.write("mode/mode.dat", mode_record(true));
    dir_.write("cont/policy.dat", minimal_image_profile("traced", "", tracing ? 1 : 0));
  }
  const std::string& path() const { return dir_.path(); }
  std::string write(const std::string& rel, const std::string& content) const { return dir_.write(rel, content); }

 private:
  TempDir dir_;
};

QelrunResult run_traced(const TraceRuntime& rt, const std::vector<std::string>& command,
                        std::vector<std::string> env = {}) {
  QelrunOptions o;
  o.policy_dir = rt.path();
  o.env = std::move(env);
  return run_qelrun(command, o);
}

TEST(Systrace, EveryShapeRunsAndOnlyMovableSitesArePatched) {
  struct Case {
    const char* name;
    bool tracing;
    const char* patched;
  } kCases[] = {
      // The rip-relative lea, the entry after padding and the site a jump
      // lands in stay as they are. The red-zone leaf goes through its
      // trampoline and finds its data intact.
      {"tracing", true, "patched: mov_imm=1 push=1 riprel=0 after_pad=0 target=0 redzone=1 syscall3=1\n"},
      {"not tracing", false, "patched: mov_imm=0 push=0 riprel=0 after_pad=0 target=0 redzone=0 syscall3=0\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TraceRuntime rt(c.tracing);
    QelrunResult r = run_traced(rt, {kRaw, "shapes"});
    EXPECT_EQ(r.status, 0) << r.out << tail(r.err);
    EXPECT_EQ(r.out, std::string(c.patched) + "shapes ok\n") << tail(r.err);
  }
}

TEST(Systrace, RawProcessCreationMeetsTheDecisions) {
  const std::string id = "/usr/bin/id";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* out;
    bool alert;  // an exec alert for id
  } kCases[] = {
      // A blocked program: refused with -EACCES before the kernel.
      {"execve blocked", {"execve", id}, "execve -13\n", true},
      {"execveat blocked", {"execveat", id}, "execveat -13\n", true},
      // The same from a vfork child, which runs on its parent's memory.
      {"vfork execve blocked", {"vfork", id}, "vfork child 13\n", true},
      // Allowed: the program runs (true prints nothing).
      {"execve allowed", {"execve", "/usr/bin/true"}, "", false},
      {"execveat allowed", {"execveat", "/usr/bin/true"}, "", false},
      {"vfork execve allowed", {"vfork", "/usr/bin/true"}, "vfork child 0\n", false},
      {"fork", {"fork"}, "fork child 7\n", false},
      {"clone", {"clone"}, "clone child 7\n", false},
      {"clone3", {"clone3"}, "clone3 child 7\n", false},
      // A thread on a stack of its own comes back from the call there.
      {"thread", {"thread"}, "thread ok\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TraceRuntime rt;
    std::vector<std::string> cmd = {kRaw};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    QelrunResult r = run_traced(rt, cmd);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    EXPECT_EQ(r.out, c.out) << tail(r.err);
    std::vector<std::string> a = alerts(r.events);
    if (c.alert) {
      ASSERT_EQ(a.size(), 1u) << testing::PrintToString(r.events);
      for (const Member& m : {member("action", "exec"), member("rule", "block-id"), member("allow", 2)})
        EXPECT_TRUE(contains(a[0], m)) << m << " missing in " << a[0];
      EXPECT_TRUE(text_member(a[0], "resource").ends_with("/id")) << a[0];
    } else {
      EXPECT_TRUE(a.empty()) << testing::PrintToString(r.events);
    }
  }
}

TEST(Systrace, AllowedExecCarriesTheLibraryIntoTheChild) {
  TraceRuntime rt;
  // The child is a shell started by a raw execve: its own exec of id goes
  // through the library again (it was preloaded through the rebuilt
  // environment) and is refused.
  TempDir scripts;
  std::string sh = scripts.write("run.sh", "#!/bin/sh\n/usr/bin/id; echo \"id $?\"\n");
  ASSERT_EQ(chmod(sh.c_str(), 0755), 0);
  QelrunResult r = run_traced(rt, {kRaw, "execve", sh});
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_TRUE(contains(r.out, "id 126")) << r.out << tail(r.err);
}

TEST(Systrace, NoMappingIsWritableAndExecutable) {
  // After start-up the program's patched code has its own protection back,
  // its trampolines are read-and-execute, and nothing is both writable and
  // executable.
  TraceRuntime rt;
  QelrunResult r = run_traced(rt, {kRaw, "maps"});
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out, "text r-xp trampoline r-xp\nmaps ok\n") << tail(r.err);
}

TEST(Systrace, NoChangeOfProtectionLeavesAMappingWritableAndExecutable) {
  // A watch preloaded ahead of the library takes the place of the C
  // library's mmap and mprotect for everything loaded after it: it sees the
  // library's private stacks, code area and patching from the constructor
  // on, and reads the mappings after each change and at exit.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool wx;  // the program itself makes a writable, executable mapping
  } kCases[] = {
      {"site shapes", {"shapes"}, false},
      {"threads in trampolines", {"threads", "16", "/usr/bin/id"}, false},
      {"raw fork", {"fork"}, false},
      // The program's own mapping is seen: the watch is not blind.
      {"the program maps wx", {"wxmap"}, true},
  };
  const std::string watch = QEL_BUILD_DIR "/lib/qeltest_wx_watch.so";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TraceRuntime rt;
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.library = false;
    std::vector<std::string> cmd = {"env", preload_entry(watch + " " + kLibraryPath), kRaw};
    cmd.insert(cmd.end(), c.args.begin(), c.args.end());
    QelrunResult r = run_qelrun(cmd, o);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    unsigned long changes = 0, to_exec = 0, wx = 0;
    size_t at = r.err.rfind("wxwatch: ");
    ASSERT_NE(at, std::string::npos) << tail(r.err);
    ASSERT_EQ(sscanf(r.err.c_str() + at, "wxwatch: %lu changes, %lu to executable, %lu wx", &changes, &to_exec, &wx),
              3)
        << tail(r.err);
    // The library's calls went through the watch: at least the code area
    // made read-and-execute and the patched code given its protection back.
    EXPECT_GE(to_exec, 2u) << tail(r.err);
    if (c.wx)
      EXPECT_GE(wx, 1u) << tail(r.err);
    else
      EXPECT_EQ(wx, 0u) << tail(r.err);
  }
}

TEST(Systrace, NothingIsPatchedOnceASecondThreadRuns) {
  // Another preloaded library's constructor, run before ours, started a
  // thread: the code is left as it is and the program runs as before.
  TraceRuntime rt;
  QelrunOptions o;
  o.policy_dir = rt.path();
  o.library = false;
  const std::string early = QEL_BUILD_DIR "/lib/qeltest_early_thread.so";
  QelrunResult r = run_qelrun({"env", preload_entry(std::string(kLibraryPath) + " " + early), "QELLIB_DEBUG=1", kRaw, "shapes"}, o);
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out, "patched: mov_imm=0 push=0 riprel=0 after_pad=0 target=0 redzone=0 syscall3=0\nshapes ok\n")
      << tail(r.err);
  // A sanitizer runtime may run a thread of its own: the count is not asserted.
  EXPECT_TRUE(contains(r.err, " threads run: not instrumenting")) << tail(r.err);
}

TEST(Systrace, TheProgramsStdioIsLeftAsItWas) {
  // Output to a pipe stays fully buffered: the printf comes out at exit,
  // after the program's own write.
  struct Case {
    const char* name;
    bool tracing;
    bool library;
  } kCases[] = {
      {"tracing", true, true},
      {"not tracing", false, true},
      {"without the library", true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TraceRuntime rt(c.tracing);
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.library = c.library;
    QelrunResult r = run_qelrun({kRaw, "stdio"}, o);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    EXPECT_EQ(r.out, "direct\nbuffered\n") << tail(r.err);
  }
}

TEST(Systrace, RawForkWhileAnotherThreadHoldsTheLockIsStillJudged) {
  // The child of a raw fork may inherit the library's lock taken by a
  // thread that does not exist in it: its first judged call frees the
  // locks, and its raw execve of a blocked program is refused.
  QEL_SKIP_UNDER_THREAD_CHECKER(
      "a raw fork passes by the runtime's own fork work, so the child inherits the runtime's "
      "internal locks as the other thread held them, and hangs in the runtime on its first "
      "atomic store to the library's lock");
  TraceRuntime rt;
  QelrunResult r = run_traced(rt, {kRaw, "forklock", "/usr/bin/id"});
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out, "forklock bad 0 (last 0)\n") << tail(r.err);
  EXPECT_EQ(alerts(r.events).size(), 100u) << "one for each child";
}

TEST(Systrace, ManyThreadsEnterTrampolinesAtOnce) {
  TraceRuntime rt;
  for (const char* n : {"16", "32"}) {
    SCOPED_TRACE(n);
    QelrunResult r = run_traced(rt, {kRaw, "threads", n, "/usr/bin/id"});
    EXPECT_EQ(r.status, 0) << tail(r.err);
    EXPECT_EQ(r.out, "threads failures 0\n") << tail(r.err);
  }
}

TEST(Systrace, ProcessLimitJudgesRawForksButNotThreads) {
  // A fork is refused once the workload holds more processes than the
  // limit: the program alone may fork once; with that child alive a raw
  // fork or clone is refused with -EAGAIN, and a thread, no process, is made.
  TraceRuntime rt(true, R"({"name": "one", "max_processes": 1})", "agent_pid_ns=1\n");
  QelrunOptions o;
  o.policy_dir = rt.path();
  o.library = false;
  QelrunResult r = run_qelrun(
      {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "/usr/bin/env", preload_entry(), kRaw, "limit"}, o);
  EXPECT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out, "first ok fork -11 clone -11 clone3 -11 thread ok\n") << tail(r.err);
  std::vector<std::string> a = alerts(r.events);
  ASSERT_EQ(a.size(), 3u) << testing::PrintToString(r.events);
  for (const auto& e : a) EXPECT_TRUE(contains(e, member("action", "proclimit"))) << e;
}

constexpr const char* kQelsites = QEL_BUILD_DIR "/bin/qelsites";

// The record text with line `index` (0-based) changed by edit.
std::string edit_line(const std::string& text, size_t index,
                      const std::function<std::string(const std::string&)>& edit) {
  std::vector<std::string> lines = split_lines(text);
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i == index ? edit(lines[i]) : lines[i]) + "\n";
  return out;
}

// "ADDR:LEN" or "section:ADDR:SIZE" with ADDR moved by delta and, when
// given, the last number replaced.
std::string moved(const std::string& line, long long delta, const char* last = nullptr) {
  bool section = line.rfind("section:", 0) == 0;
  std::string rest = section ? line.substr(8) : line;
  size_t colon = rest.find(':');
  unsigned long long addr = std::stoull(rest.substr(0, colon));
  return (section ? "section:" : "") + std::to_string(addr + delta) + ":" +
         (last != nullptr ? std::string(last) : rest.substr(colon + 1));
}

TEST(Systrace, StoredRecordsAreUsedAndBadOnesRefused) {
  RunResult scan = run_command({kQelsites, "records", kRaw});
  ASSERT_EQ(scan.status, 0) << scan.err;
  const std::string good = scan.out;
  std::vector<std::string> lines = split_lines(good);
  // The program's text section first, then its sites; the first site is
  // the one of the 7-byte mov shape or another, any will do.
  ASSERT_GE(lines.size(), 3u) << good;
  ASSERT_EQ(lines[0].rfind("section:", 0), 0u) << good;
  const std::string patched =
      "patched: mov_imm=1 push=1 riprel=0 after_pad=0 target=0 redzone=1 syscall3=1\nshapes ok\n";
  struct Case {
    const char* name;
    std::string records;  // stored under the program's key ("" for no entry)
    const char* log;      // what the diagnostic log says about them
  } kCases[] = {
      {"records of qelsites", good, "entry found in the site store"},
      {"no entry", "", "sites instrumented (scanned)"},
      {"a site of 4 bytes", edit_line(good, 1, [](const std::string& l) { return moved(l, 0, "4"); }),
       "bad db format (line 2): scanning instead"},
      {"a site of 23 bytes", edit_line(good, 1, [](const std::string& l) { return moved(l, 0, "23"); }),
       "bad db format (line 2): scanning instead"},
      {"a site before any section", edit_line(good, 0, [&](const std::string&) { return lines[1]; }),
       "bad db format (line 1): scanning instead"},
      {"a section the program does not have",
       edit_line(good, 0, [](const std::string& l) { return moved(l, -16); }),
       "stored records refused (a section that is not one of the program's executable sections)"},
      {"a site that does not end in syscall", edit_line(good, 1, [](const std::string& l) { return moved(l, 1); }),
       "stored records refused (a site that does not decode to movable instructions and a syscall)"},
      // 8 GiB away: no 32-bit displacement reaches it, and no section of
      // the program holds it.
      {"a site out of reach", edit_line(good, 1, [](const std::string& l) { return moved(l, 1ll << 33); }),
       "bad db format (line 2): scanning instead"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TraceRuntime rt;
    if (!c.records.empty()) {
      std::string text = rt.write("records.txt", c.records);
      RunResult put = run_command({kQelsites, "put", rt.path() + "/binsyscalls.db", kRaw, text});
      ASSERT_EQ(put.status, 0) << put.err;
    }
    QelrunResult r = run_traced(rt, {kRaw, "shapes"}, {"QELLIB_DEBUG=1"});
    EXPECT_EQ(r.status, 0) << tail(r.err);
    EXPECT_EQ(r.out, patched) << tail(r.err);
    EXPECT_TRUE(contains(r.err, c.log)) << tail(r.err, 6000);
  }
}

TEST(Systrace, ADamagedStoreFileIsPassedOverForAScan) {
  const std::string patched =
      "patched: mov_imm=1 push=1 riprel=0 after_pad=0 target=0 redzone=1 syscall3=1\nshapes ok\n";
  struct Case {
    const char* name;
    off_t keep;  // bytes of the written store kept (-1: replaced by text)
  } kCases[] = {
      // The header survives, the pages it points to do not.
      {"cut after its header", 8192},
      {"not a store", -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TraceRuntime rt;
    const std::string store = rt.path() + "/binsyscalls.db";
    // Entries for other programs as well, so that the store has pages
    // beyond its header.
    RunResult put = run_command({kQelsites, "scan", store, kRaw, QEL_BUILD_DIR "/bin/qelagent", "/usr/bin/env"});
    ASSERT_EQ(put.status, 0) << put.err;
    if (c.keep >= 0)
      ASSERT_EQ(truncate(store.c_str(), c.keep), 0);
    else
      rt.write("binsyscalls.db", std::string(20000, 'x'));
    QelrunResult r = run_traced(rt, {kRaw, "shapes"}, {"QELLIB_DEBUG=1"});
    EXPECT_EQ(r.status, 0) << tail(r.err);
    EXPECT_EQ(r.out, patched) << tail(r.err);
    EXPECT_TRUE(contains(r.err, "site store unreadable")) << tail(r.err, 6000);
    EXPECT_TRUE(contains(r.err, "sites instrumented (scanned)")) << tail(r.err, 6000);
  }
}

TEST(Systrace, QelsitesWritesAndShowsAStore) {
  TempDir d;
  const std::string store = d.path() + "/sites.db";
  RunResult w = run_command({kQelsites, "scan", store, kRaw, "/usr/bin/true"});
  ASSERT_EQ(w.status, 0) << w.err;
  RunResult again = run_command({kQelsites, "scan", store, kRaw});
  ASSERT_EQ(again.status, 0) << again.err;
  RunResult show = run_command({kQelsites, "show", store});
  ASSERT_EQ(show.status, 0) << show.err;
  // Two keys (the second scan replaced the first entry of its program).
  std::vector<std::string> keys;
  for (const std::string& l : split_lines(show.out))
    if (l.rfind("key ", 0) == 0) keys.push_back(l.substr(4));
  ASSERT_EQ(keys.size(), 2u) << show.out;
  for (const std::string& k : keys) EXPECT_EQ(k.size(), 50u) << k;
  RunResult records = run_command({kQelsites, "records", kRaw});
  EXPECT_TRUE(contains(show.out, records.out)) << show.out;
  // A file that is not a program, and a store that is not one.
  EXPECT_EQ(run_command({kQelsites, "scan", store, d.write("x.txt", "text")}).status, 1);
  EXPECT_EQ(run_command({kQelsites, "show", d.write("bad.db", "not a store")}).status, 1);
}

}  // namespace
}  // namespace qeltest
