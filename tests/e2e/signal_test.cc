// Interposed calls made from a signal handler that interrupted the library's
// own work on the same thread: they never wait for locks that thread already
// holds (run_command's time limit turns a hang into a failure), and they are
// judged all the same, by the decisions that allocate nothing. Under the
// thread sanitizer the first run also shows that a handler's allowed calls
// allocate nothing.
#include <gtest/gtest.h>

#include "e2e/exec_support.h"
#include "e2e/file_support.h"

namespace qeltest {
namespace {

TEST(Signals, HandlerCallsInsideTheLibrarysWorkDoNotHang) {
  FileWorkload w;
  QelrunResult r =
      w.run({QEL_BUILD_DIR "/bin/qeltest_signal_reentry", w.free_file(), "20000", w.blocked()});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  // Afterwards the program's calls are judged again.
  EXPECT_EQ(r.out, "handler runs: some\nblocked open: Operation not permitted\n");
}

// A handler fired by a fast timer while the program keeps the library busy
// reads and looks up the blocked file, appends to a read-only file and to
// the runtime directory's mode file, creates a file in the runtime
// directory, changes both by name and runs a blocked program with an empty
// environment: each is refused,
// the refusals are reported, and nothing under the runtime directory
// changes, while its writes and reads of an unprotected file still work. The program also reports that enough handler runs interrupted
// the library's own code, so the run did exercise that road.
TEST(Signals, HandlerCallsInsideTheLibrarysWorkAreJudged) {
  TempDir files;
  const std::string blocked = files.write("blocked.txt", "top-secret-content\n");
  const std::string readonly = files.write("ro/f", "ro\n");
  const std::string free_file = files.path() + "/free.txt";
  const std::string ro_state = file_state(readonly);
  ExecRuntime rt(R"({"name": "sig", "enforce": true, "block_files": [")" + blocked +
                 R"("], "readonly_files": [")" + files.path() + R"(/ro/"], "block_executables": ["/usr/bin/id"]})");
  const char* kRuntimeFiles[] = {"cont/cont.info", "mode/mode.dat", "rtpol/rt.json"};
  std::vector<std::string> before;
  for (const char* f : kRuntimeFiles) before.push_back(read_file(rt.path() + "/" + f));

  QelrunOptions o;
  o.policy_dir = rt.path();
  // A handler run that lands outside the library's work gets the ordinary
  // decision, whose reports allocate; the thread sanitizer would report that
  // from a handler, and it is not what this test is about.
  for (const auto& lib : loaded_sanitizer_runtimes())
    if (contains(lib, "libtsan")) o.env.push_back("TSAN_OPTIONS=report_signal_unsafe=0");
  QelrunResult r =
      run_qelrun({QEL_BUILD_DIR "/bin/qeltest_signal_attack", blocked, readonly, free_file, "/usr/bin/id", "400000"}, o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "library found: yes\n"
            "handler runs inside the library: enough\n"
            "blocked reads: 0\nblocked lookups: 0\nread-only writes: 0\n"
            "runtime writes: 0\nruntime creates: 0\n"
            "changes by name: 0\n"
            "execs refused: all\n"
            "allowed calls that failed: 0\n")
      << tail(r.err);
  // Neither the blocked file's content nor the blocked program's output.
  EXPECT_FALSE(contains(r.out, "top-secret")) << r.out;
  EXPECT_FALSE(contains(r.out, "uid=")) << r.out;

  EXPECT_EQ(file_state(readonly), ro_state);
  EXPECT_EQ(file_state(readonly + ".moved"), "<missing>");
  // Every handler run appended its line to the unprotected file.
  std::string appended = read_file(free_file);
  EXPECT_FALSE(appended.empty());
  EXPECT_EQ(appended.find_first_not_of("handler\n"), std::string::npos) << appended;
  for (size_t i = 0; i < std::size(kRuntimeFiles); ++i) {
    SCOPED_TRACE(kRuntimeFiles[i]);
    EXPECT_EQ(read_file(rt.path() + "/" + kRuntimeFiles[i]), before[i]);
  }
  for (const char* planted : {"planted", "planted-dir", "planted-link", "mode/moved"}) {
    SCOPED_TRACE(planted);
    EXPECT_EQ(file_state(rt.path() + "/" + planted), "<missing>");
  }

  // Each kind of refusal reached the agent.
  std::vector<std::string> a = alerts(r.events);
  struct Want {
    const char* what;
    std::string resource;
  } kWants[] = {
      {"blocked file", "file:" + blocked},
      {"read-only file", "file:" + readonly},
      {"blocked program", "file:/usr/bin/id"},
  };
  for (const Want& want : kWants) {
    SCOPED_TRACE(want.what);
    bool seen = false;
    for (const auto& e : a) seen = seen || contains(e, member("resource", want.resource));
    EXPECT_TRUE(seen) << tail(testing::PrintToString(a));
  }
}

}  // namespace
}  // namespace qeltest
