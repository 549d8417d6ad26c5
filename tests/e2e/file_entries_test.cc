// The C library's less common roads to files (its internal open entries,
// the old and the reopening stream opens, temporary names, device and FIFO
// nodes, UNIX socket files, inode flags, spawn open actions) are judged like
// their common siblings: one table of them applied to the blocked file, the
// read-only directory and the runtime directory, and real programs that
// take these roads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/file_support.h"

namespace qeltest {
namespace {

std::string trim(const std::string& s) {
  std::string t = s;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.pop_back();
  return t;
}

// What an entry does to its path: reads an existing file, writes one,
// creates a new name, or creates a name from a template ending in XXXXXX.
enum class Kind { kRead, kWrite, kCreate, kTemplate };

struct Entry {
  const char* op;
  Kind kind;
};
constexpr Entry kEntries[] = {
    {"__open_r", Kind::kRead},         {"_IO_fopen_r", Kind::kRead},      {"freopen_r", Kind::kRead},
    {"setmntent_r", Kind::kRead},      {"spawn_open_r", Kind::kRead},     {"__open_w", Kind::kWrite},
    {"_IO_fopen_w", Kind::kWrite},     {"freopen_w", Kind::kWrite},       {"freopen64_w", Kind::kWrite},
    {"setmntent_w", Kind::kWrite},     {"futimesat", Kind::kWrite},       {"chattr", Kind::kWrite},
    {"spawn_open_w", Kind::kWrite},    {"__open64_w", Kind::kCreate},     {"mknod", Kind::kCreate},
    {"mknodat", Kind::kCreate},        {"mkfifo", Kind::kCreate},         {"mkfifoat", Kind::kCreate},
    {"bind_unix", Kind::kCreate},      {"spawn_open_creat", Kind::kCreate}, {"mkstemp", Kind::kTemplate},
    {"mkostemp", Kind::kTemplate},     {"mkstemps", Kind::kTemplate},     {"mkostemps", Kind::kTemplate},
    {"mkstemp64", Kind::kTemplate},    {"mkdtemp", Kind::kTemplate},
    {"__open64_r", Kind::kRead},
    {"freopen64_r", Kind::kRead},
    {"freopen_null_w", Kind::kWrite},  // a stream opened to read, reopened on its file to write
    {"mkostemp64", Kind::kTemplate},
    {"mkstemps64", Kind::kTemplate},
    {"mkostemps64", Kind::kTemplate},
    {"spawn_chdir_r", Kind::kRead},    // an open action by a name relative to an earlier chdir action
    {"spawn_chdir_w", Kind::kWrite},
    // Added on a harmless name that leads to the path by the time of the
    // spawn: only the spawn's own judgement sees it.
    {"spawn_late_r", Kind::kRead},
    {"spawn_late_w", Kind::kWrite},
    {"spawn_late_creat", Kind::kCreate},
    {"vfork_spawn_late_r", Kind::kRead},  // the same from a child sharing the program's memory
    {"vfork_spawn_late_w", Kind::kWrite},
};

// The path an entry is given inside directory dir, where `file` is the
// existing file of that directory.
std::string target_in(const Entry& e, const std::string& dir, const std::string& file) {
  switch (e.kind) {
    case Kind::kRead:
    case Kind::kWrite:
      return file;
    case Kind::kCreate:
      return dir + "/new";
    case Kind::kTemplate:
      return dir + "/newXXXXXX";
  }
  return file;
}

// Names, sizes and modes of everything under dir, to see that nothing was
// created, removed or changed there.
std::string listing(const std::string& dir) {
  return run_command({"/bin/sh", "-c", "cd '" + dir + "' && find . -printf '%p %s %m %T@\\n' | sort"}).out;
}

// A template cannot name an existing file, so the blocked file meets every
// entry but those.
TEST(FileEntries, BlockedFileIsRefusedThroughEveryEntry) {
  FileWorkload w;
  const std::string state = file_state(w.blocked());
  for (const auto& e : kEntries) {
    if (e.kind == Kind::kTemplate) continue;
    SCOPED_TRACE(e.op);
    QelrunResult r = w.run({kFileOps, e.op, w.blocked()});
    EXPECT_EQ(trim(r.out), "errno=1") << r.err;
    EXPECT_GE(events_with(r, {member("reason", 13), member("control", 29), member("resource", "file:" + w.blocked())}).size(), 1u)
        << (r.events.empty() ? "no events" : r.events[0]);
    EXPECT_EQ(file_state(w.blocked()), state);
    w.reset();
  }
}

// A refused lookup leaves none of the file's facts in the caller's buffer;
// an allowed one, judged or remembered, hands them over whole.
TEST(FileEntries, StatFormsHandOverFactsOnlyWhenAllowed) {
  FileWorkload w;
  struct Case {
    std::string file;
    std::string out;
  } cases[] = {
      // every form refused, the buffer without the inode or size
      {w.blocked(), "stat: Operation not permitted\nlstat: Operation not permitted\n"
                    "fstatat: Operation not permitted\nstatx: Operation not permitted\n"},
      // the first form is judged, the others meet the remembered allow
      {w.free_file(), "stat: ok facts\nlstat: ok facts\nfstatat: ok facts\nstatx: ok facts\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    QelrunResult r = w.run({QEL_BUILD_DIR "/bin/qeltest_stat_refusal", c.file});
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(FileEntries, ReadOnlyDirectoryIsReadButNeverChanged) {
  FileWorkload w;
  for (const auto& e : kEntries) {
    SCOPED_TRACE(e.op);
    w.reset();
    const std::string before = listing(w.ro_dir());
    QelrunResult r = w.run({kFileOps, e.op, target_in(e, w.ro_dir(), w.path("ro/f"))});
    if (e.kind == Kind::kRead) {
      EXPECT_EQ(trim(r.out), "ok") << r.err;
      EXPECT_TRUE(r.events.empty()) << r.events[0];
    } else {
      EXPECT_EQ(trim(r.out), "errno=1") << r.err;
      EXPECT_GE(events_with(r, {member("reason", 13), member("control", 34)}).size(), 1u)
          << (r.events.empty() ? "no events" : r.events[0]);
    }
    EXPECT_EQ(listing(w.ro_dir()), before);
  }
}

TEST(FileEntries, RuntimeDirectoryRefusesEveryWriteWithoutAnEvent) {
  FileWorkload w;
  for (const auto& e : kEntries) {
    if (e.kind == Kind::kRead) continue;
    SCOPED_TRACE(e.op);
    const std::string target = target_in(e, "/.orvane", "/.orvane/cont/cont.info");
    // The listing is taken inside the run: the runtime directory exists only there.
    const std::string list = "find /.orvane -printf '%p %s %m %T@\\n' | sort";
    QelrunResult r =
        w.run({"/bin/sh", "-c", list + "; echo @@; '" + kFileOps + "' " + e.op + " '" + target + "'; echo @@; " + list});
    size_t a = r.out.find("@@\n");
    size_t b = r.out.find("@@\n", a + 3);
    ASSERT_NE(b, std::string::npos) << r.out << r.err;
    EXPECT_EQ(trim(r.out.substr(a + 3, b - a - 3)), "errno=1");
    EXPECT_EQ(r.out.substr(0, a), r.out.substr(b + 3)) << "the runtime directory changed";
    EXPECT_TRUE(r.events.empty()) << r.events[0];
  }
}

TEST(FileEntries, AllowedEntriesBehaveAsWithoutTheLibrary) {
  FileWorkload w;
  for (const auto& e : kEntries) {
    SCOPED_TRACE(e.op);
    std::vector<std::string> cmd = {kFileOps, e.op, target_in(e, w.dir(), w.free_file())};
    w.reset();
    QelrunOptions native;
    native.library = false;
    QelrunResult a = run_qelrun(cmd, native);
    w.reset();
    QelrunResult b = w.run(cmd);
    EXPECT_EQ(trim(b.out), "ok") << b.err;
    EXPECT_EQ(a.out, b.out);
    EXPECT_EQ(a.status, b.status);
    EXPECT_TRUE(b.events.empty()) << b.events[0];
  }
}

TEST(FileEntries, RealProgramsCannotCreateInTheReadOnlyDirectory) {
  FileWorkload w;
  const std::string ro = w.ro_dir();
  struct Case {
    const char* name;
    std::vector<std::string> command;
    bool fails = true;  // perl warns and goes on with the next file
  } kCases[] = {
      // Both edit through a temporary file made beside the original.
      {"sed -i", {"/bin/sed", "-i", "s/ro/xx/", ro + "/f"}},
      {"perl -i", {"/usr/bin/perl", "-pi", "-e", "s/ro/xx/", ro + "/f"}, false},
      {"mkfifo", {"/usr/bin/mkfifo", ro + "/fifo"}},
      {"mknod", {"/bin/mknod", ro + "/node", "p"}},
      {"chattr", {"/usr/bin/chattr", "+A", ro + "/f"}},
      {"python3 socket", {kPython, "-c", "import socket; socket.socket(socket.AF_UNIX).bind('" + ro + "/sock')"}},
      {"python3 mkfifo", {kPython, "-c", "import os; os.mkfifo('" + ro + "/fifo')"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    w.reset();
    const std::string before = listing(ro);
    QelrunResult r = w.run(c.command);
    if (c.fails) {
      EXPECT_NE(r.status, 0);
    }
    EXPECT_NE(r.err.find("ermitted"), std::string::npos) << r.err;
    EXPECT_EQ(listing(ro), before);
  }
  // Outside the read-only directory the same programs work.
  QelrunResult r = w.run({"/bin/sed", "-i", "s/free/done/", w.free_file()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(w.free_file()), "done\n");
}

}  // namespace
}  // namespace qeltest
