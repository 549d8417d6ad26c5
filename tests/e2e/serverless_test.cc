// Serverless functions: real runtimes (python3, node, and a threaded C host
// bound three ways) started without LD_PRELOAD load the hook library
// themselves, through qelrun's serverless mode, and are judged from then on.
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/exec_support.h"
#include "e2e/runner.h"

namespace qeltest {
namespace {

constexpr const char* kBlocked = "/tmp/qel-blocked.txt";
constexpr const char* kPassword = "decoy-pass-9d41";
const std::string kBin = QEL_BUILD_DIR "/bin/";

// The function's policy.json: a runtime policy with a blocked file and a
// blocked program, and a tripwire planted in the environment and a file.
std::string function_policy(bool enforce = true) {
  return std::string(R"({"name":"fn-policy","type":"function","enforce":)") + (enforce ? "true" : "false") +
         R"(,"block_files":[")" + kBlocked + R"("],"block_executables":["/usr/bin/nc.openbsd"],)" +
         R"("tripwire":{"user_id":"AKIADECOY","user_password":")" + kPassword +
         R"(","apply_on":["env","file"]}})";
}

class Serverless : public ::testing::Test {
 protected:
  void SetUp() override {
    QEL_SKIP_WHEN_PRELOAD_IS_REWRITTEN();
    runtime_.write("cont/cont.info", "contname=fn\ncontid=qel-fn-test\n");
    function_.write("policy.json", function_policy());
  }
  QelrunResult run(const std::vector<std::string>& command, std::vector<std::string> env = {},
                   std::vector<std::string> setup = {}) {
    QelrunOptions o;
    o.policy_dir = runtime_.path();
    o.extra_args = {"--function", function_.path()};
    o.env = {"AWS_REGION=eu-west-1", "AWS_LAMBDA_FUNCTION_NAME=qel-fn"};
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.setup = {std::string("echo secret > ") + kBlocked};
    o.setup.insert(o.setup.end(), setup.begin(), setup.end());
    return run_qelrun(command, o);
  }
  TempDir runtime_;
  TempDir function_;
};

// The events the function's audit program handed to the agent.
std::vector<std::string> audit_program_events(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    if (e.rfind("fnaudit:", 0) == 0) out.push_back(e);
  return out;
}

int count_with(const std::vector<std::string>& events, const std::vector<Member>& members) {
  return static_cast<int>(lines_with(events, members).size());
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

constexpr const char* kPythonScript = R"(
import ctypes, os, subprocess
def attempt(label, fn):
    try:
        fn()
        print(label, 'ok')
    except OSError as e:
        print(label, 'errno', e.errno)
def allowed():
    st = os.stat('/etc/hostname')
    return (open('/etc/hostname').read(), st.st_ino, st.st_size, st.st_mode,
            subprocess.run(['/bin/echo', 'hi'], capture_output=True).stdout)
attempt('before', lambda: open('/tmp/qel-blocked.txt').read())
before = allowed()
ctypes.CDLL(os.environ['TAVIK_FNWARDEN_DIR'] + '/lambdahooks.so')
print('allowed calls unchanged', allowed() == before)
attempt('open', lambda: open('/tmp/qel-blocked.txt').read())
attempt('stat', lambda: os.stat('/tmp/qel-blocked.txt'))
attempt('allowed', lambda: open('/etc/hostname').read())
attempt('exec', lambda: subprocess.run(['/usr/bin/nc.openbsd', '-h'], capture_output=True))
out = subprocess.run(['/bin/sh', '-c', 'grep -q /qelfn/qellib.so /proc/self/maps && echo child-has-library'],
                     capture_output=True, text=True).stdout
print(out.strip())
attempt('tripwire', lambda: open('/tmp/aws_config/credentials').read())
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
print('env', libc.getenv(b'TAVIK_FUNCTION'), libc.getenv(b'_AWS_ACCESS_KEY_ID'))
)";

TEST_F(Serverless, PythonIsJudgedOnceItLoadsTheHookLibrary) {
  QelrunResult r = run({kPython, "-c", kPythonScript}, {"QELLIB_DEBUG=1"});
  ASSERT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out,
            "before ok\n"
            "allowed calls unchanged True\n"
            "open errno 1\n"
            "stat errno 1\n"
            "allowed ok\n"
            "exec errno 13\n"
            "child-has-library\n"
            "tripwire errno 1\n"
            "env b'1' b'AKIADECOY'\n")
      << tail(r.err);
  std::vector<std::string> ev = audit_program_events(r.events);
  // Start-up has read the function's facts: the first event carries them.
  EXPECT_EQ(count_with(ev, {member("resource", "file:/tmp/qel-blocked.txt"), member("reason", 13), member("control", 29),
                            member("allow", 2), member("location", "eu-west-1"), member("function", "qel-fn")}),
            2)
      << joined(r.events);
  EXPECT_EQ(count_with(ev, {member("resource", "file:/tmp/aws_config/credentials"), member("reason", 14), member("control", 41),
                            member("allow", 2)}),
            1)
      << joined(r.events);
  // The refused program, from the child that shares python's memory.
  EXPECT_EQ(count_with(ev, {member("resource", "file:/usr/bin/nc.openbsd"), member("action", "exec"), member("allow", 2)}), 1)
      << joined(r.events);
  EXPECT_TRUE(alerts(r.events).empty()) << "no event may bypass the audit program: " << joined(r.events);
  // The function policy came from the function directory and was dumped,
  // without its credentials.
  EXPECT_TRUE(contains(r.err, "policy name        : fn-policy")) << tail(r.err);
  EXPECT_TRUE(contains(r.err, "tripwire filepath  : /tmp/aws_config/credentials")) << tail(r.err);
  EXPECT_FALSE(contains(r.err, kPassword));
  EXPECT_FALSE(contains(joined(r.events), kPassword));
}

TEST_F(Serverless, NodeIsJudgedOnceItLoadsTheHookLibrary) {
  const char* script = R"(
const fs = require('fs'), cp = require('child_process');
function attempt(label, fn) {
  try { fn(); console.log(label, 'ok'); } catch (e) { console.log(label, 'error', e.code || e.status); }
}
attempt('before', () => fs.readFileSync('/tmp/qel-blocked.txt'));
const allowed = () => JSON.stringify([fs.readFileSync('/etc/hostname').toString(), fs.statSync('/etc/hostname').ino,
                                      cp.execSync('echo hi').toString()]);
const before = allowed();
try { process.dlopen({exports: {}}, process.env.TAVIK_FNWARDEN_DIR + '/lambdahooks.so'); }
catch (e) { console.log('not an add-on'); }
console.log('allowed calls unchanged', allowed() === before);
attempt('read', () => fs.readFileSync('/tmp/qel-blocked.txt'));
attempt('allowed', () => fs.readFileSync('/etc/hostname'));
attempt('exec', () => cp.execSync('/usr/bin/nc.openbsd -h', {stdio: 'pipe'}));
console.log(cp.execSync("grep -c /qelfn/qellib.so /proc/self/maps || true").toString().trim() !== '0'
            ? 'child-has-library' : 'child-without-library');
)";
  QelrunResult r = run({"/usr/bin/node", "-e", script});
  ASSERT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out,
            "before ok\n"
            "not an add-on\n"
            "allowed calls unchanged true\n"
            "read error EPERM\n"
            "allowed ok\n"
            "exec error 126\n"
            "child-has-library\n")
      << tail(r.err);
  std::vector<std::string> ev = audit_program_events(r.events);
  EXPECT_EQ(count_with(ev, {member("resource", "file:/tmp/qel-blocked.txt"), member("allow", 2), member("function", "qel-fn")}), 1)
      << joined(r.events);
  EXPECT_EQ(count_with(ev, {member("resource", "file:/usr/bin/nc.openbsd"), member("action", "exec"), member("allow", 2)}), 1)
      << joined(r.events);
  EXPECT_TRUE(alerts(r.events).empty()) << joined(r.events);
}

// A child that the runtime starts through a side door (a raw execve system
// call, past every interposer) is judged by its own start-up, in the
// function's mode, and that start-up's event names the function.
TEST_F(Serverless, AStartUpRefusalCarriesTheFunctionFacts) {
  const char* script = R"(
import ctypes, os
ctypes.CDLL('/tmp/qelfn/lambdahooks.so')
libc = ctypes.CDLL(None, use_errno=True)
pid = os.fork()
if pid == 0:
    argv = (ctypes.c_char_p * 3)(b'/usr/bin/nc.openbsd', b'-h', None)
    env = ctypes.c_void_p.in_dll(libc, 'environ')
    libc.syscall(59, b'/usr/bin/nc.openbsd', argv, env)
    os._exit(99)
print('child status', os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
)";
  QelrunResult r = run({kPython, "-c", script});
  ASSERT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out, "child status 1\n") << tail(r.err);
  EXPECT_TRUE(contains(r.err, "Permission denied")) << tail(r.err);
  std::vector<std::string> ev = audit_program_events(r.events);
  EXPECT_EQ(count_with(ev, {member("resource", "file:/usr/bin/nc.openbsd"), member("allow", 2), member("location", "eu-west-1"),
                            member("function", "qel-fn")}),
            1)
      << joined(r.events);
  EXPECT_TRUE(alerts(r.events).empty()) << joined(r.events);
}

// The interposed names, from the library's interposer list.
std::set<std::string> interposed_names() {
  std::set<std::string> out;
  std::istringstream in(read_file(QEL_SOURCE_DIR "/exports/qellib/hooks.syms"));
  for (std::string l; std::getline(in, l);)
    if (!l.empty() && l[0] != '#') out.insert(l);
  return out;
}

// The names a program imports that the library interposes (nm -D).
std::set<std::string> imported_interposed(const std::string& program) {
  RunResult nm = run_command({"nm", "-D", "--undefined-only", program});
  std::set<std::string> names = interposed_names(), out;
  for (const auto& l : split_lines(nm.out)) {
    std::string n = l.substr(l.find_last_of(' ') + 1);
    n = n.substr(0, n.find('@'));
    if (names.count(n) != 0) out.insert(n);
  }
  return out;
}

// How often each name was hooked in the main program's section of the log.
std::map<std::string, int> hooked_in_main_program(const std::string& log) {
  std::map<std::string, int> out;
  bool in_main = false;
  for (const auto& l : split_lines(log)) {
    if (contains(l, "Patching GOT table of the main program")) in_main = true;
    else if (contains(l, "Patching GOT table of: ")) in_main = false;
    const std::string kHooked = "Successfully hooked ";
    size_t at = l.find(kHooked);
    if (in_main && at != std::string::npos) {
      std::string rest = l.substr(at + kHooked.size());
      ++out[rest.substr(0, rest.find(' '))];
    }
  }
  return out;
}

// Every interposed name the program imports is redirected in the main
// program's section of the hook library's log, once, and nothing else is.
void expect_each_import_hooked_once(const std::string& program, const std::string& log) {
  std::map<std::string, int> hooked = hooked_in_main_program(log);
  std::set<std::string> want = imported_interposed(program);
  ASSERT_FALSE(want.empty());
  for (const auto& n : want) EXPECT_EQ(hooked[n], 1) << n << "\n" << log;
  for (const auto& [n, times] : hooked) EXPECT_EQ(want.count(n), 1u) << "hooked but not imported: " << n;
}

// What the runtimes on this machine import is what gets judged: open64,
// __open64_2, stat64, unlink, posix_spawn, execv and the rest, not only the
// fixed list of the hook library.
TEST_F(Serverless, RuntimesHaveEveryImportedInterposedSlotRedirected) {
  struct Case {
    const char* program;
    std::vector<std::string> command;  // loads the hook library, prints its log
  } kCases[] = {
      {kPython,
       {kPython, "-c",
        "import ctypes, sys\n"
        "ctypes.CDLL('/tmp/qelfn/lambdahooks.so')\n"
        "sys.stdout.write(open('/tmp/orvane.log').read())\n"}},
      {"/usr/bin/node",
       {"/usr/bin/node", "-e",
        "try { process.dlopen({exports: {}}, '/tmp/qelfn/lambdahooks.so'); } catch (e) {}\n"
        "process.stdout.write(require('fs').readFileSync('/tmp/orvane.log'));\n"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.program);
    QelrunResult r = run(c.command);
    ASSERT_EQ(r.status, 0) << tail(r.err);
    expect_each_import_hooked_once(c.program, r.out);
  }
  // The names the hook library's fixed list leaves out, which python calls.
  std::set<std::string> py = imported_interposed(kPython);
  for (const char* n : {"__open64_2", "stat64", "unlink", "posix_spawn", "execv"}) EXPECT_EQ(py.count(n), 1u) << n;
}

TEST_F(Serverless, ThreadedHostRunsThroughThePatchingInEveryBinding) {
  for (const char* kind : {"now", "lazy", "noplt"}) {
    SCOPED_TRACE(kind);
    const std::string host = kBin + "qeltest_lhhost_" + kind;
    QelrunResult r = run({"/bin/sh", "-c",
                          host + " /tmp/qelfn/lambdahooks.so /etc/hostname " + kBlocked +
                              " && echo ---log--- && cat /tmp/orvane.log"});
    ASSERT_EQ(r.status, 0) << tail(r.err);
    std::string out = r.out.substr(0, r.out.find("---log---"));
    std::string log = r.out.substr(r.out.find("---log---") + 1);
    EXPECT_TRUE(contains(out, " failures=0\n")) << out;
    EXPECT_TRUE(contains(out, "writable_again=0\n")) << out;
    // The environment changed in whole steps for the thread walking it.
    EXPECT_TRUE(contains(out, "environment half_changed=0\n")) << out;
    EXPECT_TRUE(contains(out, "blocked open rc=-1 errno=1\n")) << out;
    EXPECT_TRUE(contains(out, "blocked truncate rc=-1 errno=1\n")) << out;
    EXPECT_TRUE(contains(out, "child-has-library\n")) << out;
    // Every interposed name the host imports is redirected, each once.
    expect_each_import_hooked_once(host, log);
    // The library, this hook library and the dynamic linker keep their own slots.
    EXPECT_FALSE(contains(log, "Patching GOT table of: /tmp/qelfn/qellib.so")) << log;
    EXPECT_FALSE(contains(log, "lambdahooks.so...")) << log;
    EXPECT_FALSE(contains(log, "ld-linux")) << log;
  }
}

// Each environment the loading thread publishes is already whole: the hook
// library's switch (TAVIK_FUNCTION with LD_PRELOAD) and the planted decoy
// pair each arrive in one store of environ, as a watchpoint on environ sees
// at every store, whatever another thread's timing would have caught.
TEST_F(Serverless, EveryPublishedEnvironmentIsWhole) {
  const std::string host = kBin + "qeltest_lhhost_now";
  QelrunResult r = run({host, "/tmp/qelfn/lambdahooks.so", "/etc/hostname", kBlocked});
  ASSERT_EQ(r.status, 0) << tail(r.err);
  if (contains(r.out, "environment stores unwatched: ")) GTEST_SKIP() << "no write watchpoints here: " << r.out;
  const std::string kLine = "environment stores=";
  size_t at = r.out.find(kLine);
  ASSERT_NE(at, std::string::npos) << r.out;
  long stores = -1, half = -1;
  ASSERT_EQ(sscanf(r.out.c_str() + at, "environment stores=%ld half_at_store=%ld", &stores, &half), 2) << r.out;
  // The hook library's switch and the planted pair, at the least.
  EXPECT_GE(stores, 2) << r.out;
  EXPECT_EQ(half, 0) << r.out;
}

TEST_F(Serverless, APathThatDoesNotFitLoadsNothing) {
  // With the directory's path and "/qellib.so" past 1024 bytes.
  const std::string long_dir = "/tmp/" + std::string(1020, 'd');
  const char* script = R"(
import ctypes, sys
ctypes.CDLL(sys.argv[1])
libc = ctypes.CDLL(None)
libc.getenv.restype = ctypes.c_char_p
print(libc.getenv(b'LD_PRELOAD'), libc.getenv(b'TAVIK_FUNCTION'))
print('qellib loaded' if '/qellib.so' in open('/proc/self/maps').read() else 'qellib not loaded')
print(open('/tmp/orvane.log').read().splitlines()[-1])
)";
  QelrunResult r = run({kPython, "-c", script, "/tmp/qelfn/lambdahooks.so"}, {"TAVIK_FNWARDEN_DIR=" + long_dir});
  ASSERT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out, "None None\nqellib not loaded\nLibrary path does not fit 1024 bytes; nothing is loaded\n");
}

TEST_F(Serverless, TheLogIsPrivateAndNeverFollowsALink) {
  const char* script = R"(
import ctypes, os, stat
ctypes.CDLL('/tmp/qelfn/lambdahooks.so')
print(open('/tmp/victim').read().strip(), os.path.islink('/tmp/orvane.log'))
)";
  QelrunResult r = run({kPython, "-c", script}, {},
                       {"echo keep > /tmp/victim", "ln -s /tmp/victim /tmp/orvane.log"});
  ASSERT_EQ(r.status, 0) << tail(r.err);
  EXPECT_EQ(r.out, "keep True\n");
  QelrunResult fresh = run({"/bin/sh", "-c",
                            std::string(kPython) + " -c \"import ctypes; ctypes.CDLL('/tmp/qelfn/lambdahooks.so')\"" +
                                " && stat -c %a /tmp/orvane.log /tmp/aws_config /tmp/aws_config/credentials"});
  ASSERT_EQ(fresh.status, 0) << tail(fresh.err);
  EXPECT_EQ(fresh.out, "600\n700\n600\n");
}

}  // namespace
}  // namespace qeltest
