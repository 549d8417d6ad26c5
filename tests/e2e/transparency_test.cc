// Real programs must behave the same with the library loaded (no policy, so
// everything is allowed) as without it: same output, same errors, same status.
#include <gtest/gtest.h>

#include "e2e/runner.h"

namespace qeltest {
namespace {

// One program run twice. "@W@" in the command and the set-up stands for a
// scratch directory, emptied before each of the two runs so both see the same
// files under the same names.
struct Case {
  const char* name;
  std::vector<std::string> command;
  int status;                 // expected exit status of both runs
  const char* out_has = "";   // text both standard outputs must contain
  const char* err_has = "";   // text both standard errors must contain
  std::vector<std::string> setup = {};
};

std::string fill(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("@W@")) != std::string::npos;) text.replace(at, 3, dir);
  return text;
}

std::vector<std::string> fill(const std::vector<std::string>& texts, const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& t : texts) out.push_back(fill(t, dir));
  return out;
}

void expect_transparent(const Case& c) {
  SCOPED_TRACE(c.name);
  TempDir tmp;
  std::string w = tmp.path() + "/w";
  QelrunResult runs[2];
  for (int with_library = 0; with_library < 2; ++with_library) {
    QelrunOptions o;
    o.library = with_library == 1;
    o.setup = {"rm -rf " + w + " && mkdir " + w};
    for (const auto& s : c.setup) o.setup.push_back(fill(s, w));
    runs[with_library] = run_qelrun(fill(c.command, w), o);
    ASSERT_FALSE(runs[with_library].timed_out);
  }
  const QelrunResult& native = runs[0];
  const QelrunResult& lib = runs[1];
  EXPECT_EQ(native.status, c.status) << native.err;
  EXPECT_NE(native.out.find(c.out_has), std::string::npos) << native.out;
  EXPECT_NE(native.err.find(c.err_has), std::string::npos) << native.err;
  EXPECT_EQ(lib.status, native.status);
  EXPECT_EQ(lib.out, native.out);
  EXPECT_EQ(lib.err, native.err);
}

TEST(Transparency, Bash) {
  const Case kCases[] = {
      // Builtins: printf, arithmetic, type, read from a here-string.
      {"builtins",
       {"/bin/bash", "-c",
        "printf '%s-%03d\\n' a 5; echo $((6*7)); type cd; read -r y <<< 'in put'; echo \"$y\""},
       0, "a-005\n42\ncd is a shell builtin\nin put\n"},
      // A pipeline of external programs.
      {"pipeline", {"/bin/bash", "-c", "printf 'b\\na\\nc\\n' | sort | tr a-z A-Z | head -2"}, 0,
       "A\nB\n"},
      // Subshells and command substitution, with their statuses.
      {"subshells",
       {"/bin/bash", "-c", "(cd / && pwd; exit 4); echo sub=$?; echo $(echo nested $(echo deep))"},
       0, "/\nsub=4\nnested deep\n"},
      // set -e stops at the first failing command.
      {"set -e", {"/bin/bash", "-c", "set -e; echo before; false; echo after"}, 1, "before\n"},
      // cd into a missing directory: the errno text reaches the message.
      {"cd missing", {"/bin/bash", "-c", "cd /nonexistent-qel-dir"}, 1, "",
       "cd: /nonexistent-qel-dir: No such file or directory"},
      // Redirections into files and back, and a background job waited for.
      {"redirections and jobs",
       {"/bin/bash", "-c",
        "cd @W@ && echo one > f && echo two >> f && (sleep 0; echo bg) & wait; cat @W@/f; "
        "exec 3<@W@/f; read -r first <&3; echo first=$first"},
       0, "bg\none\ntwo\nfirst=one\n"},
  };
  for (const auto& c : kCases) expect_transparent(c);
}

TEST(Transparency, Coreutils) {
  const Case kCases[] = {
      // ls of a directory made by the set-up, names and modes.
      {"ls",
       {"/bin/sh", "-c", "ls -1a @W@/d && ls -ln --time-style=+T @W@/d | sed 1d | cut -c1-10"},
       0, ".\n..\n.hidden\na\nsub\n-rw-r-----\n",
       "",
       {"mkdir -p @W@/d/sub && touch @W@/d/a @W@/d/.hidden && chmod 640 @W@/d/a"}},
      // cat of a missing file: same message, status 1.
      {"cat missing", {"/bin/cat", "@W@/missing"}, 1, "", "No such file or directory"},
      // File changes, each checked afterwards in the same shell.
      {"file changes",
       {"/bin/sh", "-c",
        "cd @W@ && mkdir -p a/b && echo data > a/f && cp a/f a/g && mv a/g a/b/h && "
        "ln -s b/h a/link && ln a/f a/hard && chmod 600 a/f && touch -d @86400 a/t && "
        "truncate -s 10 a/t && stat -c '%n %s %a %h' a/f a/t a/b/h && readlink a/link && "
        "cat a/link && rm a/b/h && rmdir a/b && ls a && test ! -e a/link && echo dangling"},
       0, "a/f 5 600 2\na/t 10 644 1\na/b/h 5 644 1\nb/h\ndata\nf\nhard\nlink\nt\ndangling\n"},
      // Failing file changes report the same errors.
      {"failed changes",
       {"/bin/sh", "-c",
        "cd @W@; mkdir x/y/z; rmdir nothere; rm nothere; mv nothere x; ln -s a a; ln -s a a; "
        "chmod 600 nothere; echo done"},
       0, "done\n", "File exists"},
      // sort: numeric, reverse and unique.
      {"sort", {"/bin/sh", "-c", "sort -n -r @W@/n | uniq; sort -u @W@/n | wc -l"}, 0,
       "10\n9\n2\n1\n4\n", "", {"printf '2\\n10\\n1\\n9\\n2\\n' > @W@/n"}},
      // sha256sum of a file of known content.
      {"sha256sum", {"/usr/bin/sha256sum", "@W@/abc"}, 0,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", "",
       {"printf abc > @W@/abc"}},
      // env through exec, the variable found by grep.
      {"env | grep", {"/usr/bin/env", "QELCASE=abc", "/bin/sh", "-c", "env | grep ^QELCASE="}, 0,
       "QELCASE=abc\n"},
  };
  for (const auto& c : kCases) expect_transparent(c);
}

TEST(Transparency, Python) {
  const Case kCases[] = {
      // os.open of a missing file: the errno name and text.
      {"os.open missing",
       {kPython, "-c",
        "import os, errno\n"
        "try:\n  os.open('/nonexistent/x', os.O_RDONLY)\n"
        "except OSError as e:\n  print(errno.errorcode[e.errno], e.strerror)"},
       0, "ENOENT No such file or directory\n"},
      // os.stat and os.lstat of a file and a link, and a missing name.
      {"os.stat",
       {kPython, "-c",
        "import os, stat\n"
        "s = os.stat('@W@/f'); print(s.st_size, oct(s.st_mode & 0o777), stat.S_ISREG(s.st_mode))\n"
        "print(stat.S_ISLNK(os.lstat('@W@/l').st_mode), os.stat('@W@/l').st_size)\n"
        "try:\n  os.stat('@W@/none')\nexcept FileNotFoundError as e:\n  print(e.errno)"},
       0, "4 0o640 True\nTrue 4\n2\n", "",
       {"printf abcd > @W@/f && chmod 640 @W@/f && ln -s f @W@/l"}},
      // subprocess runs a program and collects its output.
      {"subprocess",
       {kPython, "-c",
        "import subprocess\n"
        "r = subprocess.run(['echo', 'x'], capture_output=True)\n"
        "print(r.returncode, r.stdout)\n"
        "print(subprocess.run(['sh', '-c', 'exit 6']).returncode)"},
       0, "0 b'x\\n'\n6\n"},
      // A connection to a loopback port nobody listens on is refused.
      {"socket refused",
       {kPython, "-c",
        "import socket, errno\n"
        "s = socket.socket(); s.bind(('127.0.0.1', 0)); port = s.getsockname()[1]; s.close()\n"
        "c = socket.socket(); print(errno.errorcode[c.connect_ex(('127.0.0.1', port))])"},
       0, "ECONNREFUSED\n"},
      // fork and waitpid, the child's status seen by the parent.
      {"fork",
       {kPython, "-c",
        "import os\n"
        "pid = os.fork()\n"
        "if pid == 0:\n  os._exit(7)\n"
        "_, st = os.waitpid(pid, 0); print(os.WIFEXITED(st), os.WEXITSTATUS(st))"},
       0, "True 7\n"},
  };
  for (const auto& c : kCases) expect_transparent(c);
}

TEST(Transparency, Git) {
  const Case kCases[] = {
      // A repository made, committed to and read back.
      {"init add commit log",
       {"/usr/bin/env", "HOME=@W@", "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_DATE=@0 +0000",
        "GIT_COMMITTER_DATE=@0 +0000", "/bin/sh", "-c",
        "cd @W@ && git -c init.defaultBranch=main init -q repo && cd repo && echo hi > f && "
        "git add f && git -c user.name=T -c user.email=t@example.invalid commit -q -m one && "
        "git log --oneline | wc -l && git status --porcelain | wc -l && git rev-parse HEAD"},
       0, "1\n0\n"},
  };
  for (const auto& c : kCases) expect_transparent(c);
}

TEST(Transparency, ExitStatusAndSignals) {
  const Case kCases[] = {
      // A plain non-zero status.
      {"exit 3", {"/bin/sh", "-c", "exit 3"}, 3},
      // A process killed by a signal: 128 + the signal.
      {"killed", {kPython, "-c", "import os, signal; os.kill(os.getpid(), signal.SIGKILL)"}, 137},
      // A shell that sees its child killed.
      {"child killed", {"/bin/sh", "-c", "sh -c 'kill -TERM $$'; echo child=$?"}, 0, "child=143\n"},
  };
  for (const auto& c : kCases) expect_transparent(c);
}

}  // namespace
}  // namespace qeltest

namespace qeltest {
namespace {

// Writes are carried out on the name they were judged on with no link on
// the way: names that lead through links, the standard streams, trailing
// slashes and names that fail must all give what the kernel gives them.
TEST(Transparency, OpensForWritingThroughLinksAndOddNames) {
  const char* program = R"PY(
import os, sys
W = sys.argv[1]
os.mkdir(W + "/d"); os.symlink(W + "/d", W + "/ld"); os.symlink("d/t", W + "/dangling")
os.symlink(W + "/d/f", W + "/lf"); os.symlink(W + "/nowhere", W + "/lmissing")
def attempt(name, fn):
    try:
        r = fn()
        if isinstance(r, int): os.close(r)
        else: r.close()
        print(name, "ok")
    except OSError as e:
        print(name, "errno", e.errno)
w = os.O_WRONLY | os.O_CREAT
attempt("through a directory link", lambda: os.open(W + "/ld/f", w, 0o644))
attempt("through a file link", lambda: os.open(W + "/lf", os.O_WRONLY | os.O_APPEND))
attempt("creating through a dangling link", lambda: os.open(W + "/dangling", w, 0o600))
attempt("exclusive on a dangling link", lambda: os.open(W + "/lf2", w | os.O_EXCL) if os.symlink("x", W + "/lf2") is None else 0)
attempt("no-follow on a link", lambda: os.open(W + "/lf", os.O_WRONLY | os.O_NOFOLLOW))
attempt("a link before a missing directory", lambda: os.open(W + "/lmissing/x/f", w, 0o644))
attempt("a trailing slash", lambda: os.open(W + "/new/", w, 0o644))
attempt("a relative name", lambda: (os.chdir(W + "/ld"), os.open("../ld/r", w, 0o644))[1])
attempt("an unnamed file", lambda: os.open(W + "/ld", os.O_TMPFILE | os.O_WRONLY, 0o600))
attempt("a stream through a link", lambda: open(W + "/ld/s", "w"))
attempt("standard output", lambda: open("/dev/stdout", "w"))
attempt("a descriptor's name", lambda: os.open("/proc/self/fd/1", os.O_WRONLY))
attempt("a directory", lambda: os.open(W + "/d", os.O_WRONLY))
print(sorted(os.listdir(W + "/d")), oct(os.stat(W + "/d/t").st_mode & 0o777))
)PY";
  const Case kCases[] = {
      {"opens for writing", {kPython, "-c", program, "@W@"}, 0, "through a directory link ok\n"},
      // Changes by name through links and with names that fail, by coreutils.
      {"changes through links",
       {"/bin/sh", "-c",
        "cd @W@ && mkdir d && ln -s d ld && ln -s ld/f lf && touch ld/f && chmod 600 lf && "
        "chmod 640 ld/f && mkdir -p ld/a/b && mv ld/a ld/c && ln ld/f ld/h && ln -s f ld/s && "
        "truncate -s 3 lf && touch -d @5 lf && touch -h -d @7 ld/s && chown -h 1:1 ld/s && chown 2:2 lf && "
        "rm ld/h && rmdir ld/c/b && mkfifo ld/p && "
        "(chmod 600 ld/missing/x; mkdir ld/f/x; rm ld/nothing; mv ld/nothing ld/x; ln -s x ld/s; "
        "mkdir nolink/x; chmod 600 ld/) 2>&1 | sed 's/^[a-z]*: //'; "
        "stat -c '%n %A %s %u:%g' d/* | sort; stat -c '%n %Y' d/f d/s"},
       0, "d/f -rw-r----- 3 2:2\n"},
      // The shell's redirections to the standard streams' names, into pipes.
      {"redirections", {"/bin/sh", "-c", "echo out > /dev/stdout; echo err 2>/dev/stderr >&2; echo fd >/dev/fd/1"},
       0, "out\nfd\n", "err\n"},
  };
  for (const auto& c : kCases) expect_transparent(c);
}

}  // namespace
}  // namespace qeltest
