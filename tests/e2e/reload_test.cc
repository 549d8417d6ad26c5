// Policies reloaded under a running process: a changed container information
// file and image profile are taken by the next load pass, and no pass runs
// while nothing changes.
#include <errno.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/runner.h"

namespace qeltest {
namespace {


size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The part of the log between two markers the program wrote.
std::string section(const std::string& err, const std::string& from, const std::string& to) {
  size_t a = err.find(from);
  size_t b = err.find(to, a == std::string::npos ? 0 : a);
  if (a == std::string::npos || b == std::string::npos) return "<missing section " + from + ">";
  return err.substr(a, b - a);
}

// The program: a loop of stat and open calls (the interposers' road to the
// reload test) that also asks for the reload itself through the library's
// exported entry, in three phases: nothing changed, change made by the
// set-up job once asked for, nothing changed again.
const char* kProgram = R"PY(
import ctypes, os, sys, time
flags = sys.argv[1]
lib = ctypes.CDLL(None)
lib.qellib_get_container.restype = ctypes.c_char_p
def mark(s):
    os.write(2, ("@@ " + s + "\n").encode())
def tick():
    os.stat("/etc/passwd")
    with open("/etc/passwd", "rb"):
        pass
    lib.qellib_reload_policies_if_needed()
    time.sleep(0.05)
def run_for(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        tick()
mark("phase1")
run_for(12)
mark("phase2")
open(flags + "/go", "w").close()
deadline = time.monotonic() + 90
while not os.path.exists(flags + "/changed") and time.monotonic() < deadline:
    time.sleep(0.05)
while lib.qellib_get_container() != b"second" and time.monotonic() < deadline:
    tick()
mark("container=" + (lib.qellib_get_container() or b"").decode())
run_for(12)
mark("end")
)PY";

TEST(Reload, ChangedFilesAreTakenByTheNextPass) {
  TempDir policy;
  policy.write("cont/cont.info", "contname=first\nrt_policies='rt1'\n");
  policy.write("cont/policy.dat", minimal_image_profile("image-one"));
  policy.write("rtpol/rt1.json", R"({"name": "rt-one"})");
  policy.write("rtpol/rt2.json", R"({"name": "rt-two"})");
  policy.write("mode/mode.dat", mode_record());
  policy.write("next/policy.dat", minimal_image_profile("image-two"));
  policy.write("next/cont.info", "contname=second\nrt_policies='rt2'\n");
  TempDir flags;
  // The change is made outside the library, once the program asks for it:
  // the profile first, then the information file, each replaced whole.
  std::string job = "( i=0; while [ ! -e " + flags.path() + "/go ] && [ $i -lt 1800 ]; do sleep 0.05; i=$((i+1)); done; "
                    "cp /.orvane/next/policy.dat /.orvane/cont/policy.dat.tmp && "
                    "mv /.orvane/cont/policy.dat.tmp /.orvane/cont/policy.dat && "
                    "cp /.orvane/next/cont.info /.orvane/cont/cont.info.tmp && "
                    "mv /.orvane/cont/cont.info.tmp /.orvane/cont/cont.info && "
                    "touch " + flags.path() + "/changed ) >/dev/null 2>&1 &";
  QelrunOptions opts;
  opts.policy_dir = policy.path();
  opts.env = {"QELLIB_DEBUG=3"};
  opts.setup = {job};
  QelrunResult r = run_qelrun({kPython, "-c", kProgram, flags.path()}, opts);
  ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);

  std::string start = section(r.err, "", "@@ phase1");
  EXPECT_EQ(count(start, "policy name        : image-one"), 1u);
  EXPECT_EQ(count(start, "policy name        : rt-one"), 1u);

  // Twelve seconds of calls with nothing changed: checks ran, no pass.
  std::string quiet1 = section(r.err, "@@ phase1", "@@ phase2");
  EXPECT_EQ(count(quiet1, "reload all policies"), 0u);
  EXPECT_EQ(count(quiet1, "policy name"), 0u);

  std::string changed = section(r.err, "@@ phase2", "@@ container=");
  EXPECT_GE(count(changed, "is modified, reload all policies"), 1u) << changed.substr(0, 3000);
  // The last pass of the section dumps the new profile and the newly named policy.
  size_t last = changed.rfind("policy type        : Image profile");
  ASSERT_NE(last, std::string::npos) << changed.substr(0, 3000);
  std::string last_pass = changed.substr(changed.rfind("policy name", last));
  EXPECT_EQ(count(last_pass, "policy name        : image-two"), 1u);
  EXPECT_EQ(count(last_pass, "policy name        : rt-two"), 1u);
  EXPECT_EQ(count(last_pass, "policy name        : rt-one"), 0u);
  EXPECT_NE(r.err.find("@@ container=second"), std::string::npos);

  // And quiet again once the pass took the change.
  std::string quiet2 = section(r.err, "@@ container=", "@@ end");
  EXPECT_EQ(count(quiet2, "reload all policies"), 0u);
  EXPECT_EQ(count(quiet2, "policy name"), 0u);
}

// Starts a program in a child and prints how the start went.
const char* kExecProgram = R"PY(
import os, sys, time
flags = sys.argv[1]
def mark(s):
    os.write(2, ("@@ " + s + "\n").encode())
def start(path):
    pid = os.fork()
    if pid == 0:
        try:
            os.execv(path, [path])
        except OSError as e:
            os._exit(100 + e.errno)
    return os.waitpid(pid, 0)[1] >> 8
# The runtime directory was just written: once its files are older than the
# file system's time resolution, the parent takes them again at its next
# fork, and from then on their state alone proves an unchanged pass.
time.sleep(3)
mark("first")
print("first", start("/usr/bin/true"))
mark("second")
open(flags + "/go", "w").close()
deadline = time.monotonic() + 60
while not os.path.exists(flags + "/changed") and time.monotonic() < deadline:
    time.sleep(0.02)
print("changed", start("/usr/bin/true"))
mark("end")
)PY";

// An exec skips the load pass while the files it read are as they were, and
// a policy file rewritten in place with the same size and inode just before
// the next exec is still taken by that exec.
TEST(Reload, AnExecSkipsTheUnchangedPassAndSeesAnInPlaceRewrite) {
  TempDir policy;
  const std::string before = R"({"name": "rt", "enforce": true, "block_executables": ["/usr/bin/trux"]})";
  const std::string after = R"({"name": "rt", "enforce": true, "block_executables": ["/usr/bin/true"]})";
  ASSERT_EQ(before.size(), after.size());
  policy.write("cont/cont.info", "contname=c\nrt_policies='rt'\n");
  policy.write("rtpol/rt.json", before);
  policy.write("mode/mode.dat", mode_record());
  policy.write("next.json", after);
  TempDir flags;
  // dd without truncation keeps the file's inode and size.
  std::string job = "( i=0; while [ ! -e " + flags.path() + "/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done; "
                    "dd if=/.orvane/next.json of=/.orvane/rtpol/rt.json conv=notrunc status=none && "
                    "touch " + flags.path() + "/changed ) >/dev/null 2>&1 &";
  QelrunOptions opts;
  opts.policy_dir = policy.path();
  opts.env = {"QELLIB_DEBUG=3"};
  opts.setup = {job};
  QelrunResult r = run_qelrun({kPython, "-c", kExecProgram, flags.path()}, opts);
  ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  EXPECT_EQ(r.out, "first 0\nchanged " + std::to_string(100 + EACCES) + "\n");
  std::string first = section(r.err, "@@ first", "@@ second");
  EXPECT_EQ(count(first, "policy files unchanged since the last pass"), 1u) << first.substr(0, 3000);
  std::string changed = section(r.err, "@@ second", "@@ end");
  EXPECT_EQ(count(changed, "policy files unchanged since the last pass"), 0u) << changed.substr(0, 3000);
}

// A process that only opens files for reading, each open answered from the
// cache, still takes a changed policy once its interval has passed: the
// read opens ask the reload test themselves. After the change the program
// makes no other call that could ask it.
const char* kReadsOnlyProgram = R"PY(
import os, sys, time
flags, target = sys.argv[1], sys.argv[2]
def read():
    try:
        os.close(os.open(target, os.O_RDONLY))
        return "ok"
    except OSError as e:
        return "errno=%d" % e.errno
print("before", read(), read(), flush=True)
open(flags + "/go", "w").close()
time.sleep(3)
end = time.monotonic() + 40
r = read()
while r == "ok" and time.monotonic() < end:
    r = read()
print("after", r, flush=True)
)PY";

TEST(Reload, CachedReadOpensAloneTakeAChangedPolicy) {
  TempDir files;
  files.write("f.txt", "data\n");
  const std::string target = files.path() + "/f.txt";
  TempDir policy;
  policy.write("cont/cont.info", "contname=c\nrt_policies='rt'\n");
  policy.write("rtpol/rt.json", R"({"name": "rt", "enforce": true, "block_files": ["/nowhere/x"]})");
  policy.write("rtpol/rt2.json", R"({"name": "rt2", "enforce": true, "block_files": [")" + target + R"("]})");
  policy.write("mode/mode.dat", mode_record());
  policy.write("next.info", "contname=c\nrt_policies='rt2'\n");
  TempDir flags;
  // The container information, a watched file, is replaced whole.
  std::string job = replace_cont_info_when_asked(flags.path());
  QelrunOptions opts;
  opts.policy_dir = policy.path();
  opts.setup = {job};
  QelrunResult r = run_qelrun({kPython, "-c", kReadsOnlyProgram, flags.path(), target}, opts);
  ASSERT_EQ(r.status, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
  EXPECT_EQ(r.out, "before ok ok\nafter errno=" + std::to_string(EPERM) + "\n") << r.err.substr(0, 3000);
}

}  // namespace
}  // namespace qeltest
