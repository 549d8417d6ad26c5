// A change judged on one file must not land in another: while another
// process keeps swapping a directory for a link to the read-only directory,
// calls by the directory's name change only the real directory's file, or
// fail; the read-only directory never changes.
#include <gtest/gtest.h>

#include <string>

#include "e2e/file_support.h"

namespace qeltest {
namespace {

inline constexpr const char* kLinkRace = QEL_BUILD_DIR "/bin/qeltest_link_race";

// Parses "changed=N ok=N refused=N failed=N".
struct RaceCounts {
  long changed = -1, ok = -1, refused = -1, failed = -1;
};

RaceCounts parse(const std::string& out) {
  RaceCounts c;
  if (sscanf(out.c_str(), "changed=%ld ok=%ld refused=%ld failed=%ld", &c.changed, &c.ok, &c.refused,
             &c.failed) != 4)
    c.changed = -1;
  return c;
}

// The race lands writes in the read-only directory without the library:
// the program does detect a change that gets through.
TEST(LinkRace, WithoutTheLibraryTheRaceChangesTheReadOnlyDirectory) {
  FileWorkload w;
  RunResult r = run_command({kLinkRace, "open", w.dir(), w.ro_dir(), "20000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parse(r.out).changed, 1) << r.out;
}

struct RaceCase {
  const char* op;
  bool cache_off;  // the path decision cache switched off
};

const RaceCase kRaceCases[] = {
    {"open", false},      {"open", true},      {"openat", false},    {"creat", false},
    {"fopen", false},     {"fopen", true},     {"truncate", false},  {"chmod", false},
    {"fchmodat", false},  {"chown", false},    {"fchownat", false},  {"utimensat", false},
    {"utimes", false},    {"unlink", false},   {"unlinkat", false},  {"rename", false},
    {"renameat", false},  {"link", false},     {"linkat", false},    {"symlink", false},
    {"symlinkat", false}, {"mkdir", false},    {"mkdirat", false},   {"freopen", false},
};

// One entry point a test, so that the runner can spread them over its jobs.
class LinkRaceEntry : public ::testing::TestWithParam<RaceCase> {};

TEST_P(LinkRaceEntry, ChangesOnlyWhatItWasJudgedOn) {
  const RaceCase& c = GetParam();
  FileWorkload w;
  const std::string ro_before = file_state(w.path("ro/f"));
  const std::string dir = w.path("race");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::vector<std::string> env;
  if (c.cache_off) env.push_back("TAVIK_PATH_CACHE=no");
  // The race proof is the ordinary build's; a sanitizer build, many times
  // slower per call, checks the same roads' memory use on fewer rounds.
  const char* rounds = loaded_sanitizer_runtimes().empty() ? "100000" : "10000";
  QelrunResult r = w.run({kLinkRace, c.op, dir, w.ro_dir(), rounds}, env);
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  RaceCounts counts = parse(r.out);
  EXPECT_EQ(counts.changed, 0) << r.out;
  // The calls did run: most reached the real directory's file.
  EXPECT_GT(counts.ok, 0) << r.out;
  EXPECT_EQ(file_state(w.path("ro/f")), ro_before);
}

INSTANTIATE_TEST_SUITE_P(EveryEntryPoint, LinkRaceEntry, ::testing::ValuesIn(kRaceCases),
                         [](const ::testing::TestParamInfo<RaceCase>& entry) {
                           return std::string(entry.param.op) + (entry.param.cache_off ? "_cache_off" : "");
                         });

}  // namespace
}  // namespace qeltest
