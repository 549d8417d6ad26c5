// The libraries of single features (the instruction decoder, the site
// store, the capability calls) are opened only when their feature runs: an
// ordinary program never loads them, and where one is missing the program
// runs as before with that feature off and a log line that says why.
#include <dlfcn.h>
#include <link.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

constexpr const char* kRaw = QEL_BUILD_DIR "/bin/qeltest_raw_syscalls";
constexpr const char* kCaps = QEL_BUILD_DIR "/bin/qeltest_caps";
constexpr const char* kQelsites = QEL_BUILD_DIR "/bin/qelsites";
constexpr int kNetRaw = 13;

// The file the loader finds for soname, or "" when it finds none.
std::string library_file(const char* soname) {
  void* h = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) return "";
  struct link_map* m = nullptr;
  std::string path;
  if (dlinfo(h, RTLD_DI_LINKMAP, &m) == 0 && m != nullptr && m->l_name != nullptr) path = m->l_name;
  dlclose(h);
  return path;
}

// Fills the runtime directory d: a runtime policy, and an image profile
// that asks for syscall tracing when `tracing`.
void write_runtime(const TempDir& d, const std::string& policy, bool tracing) {
  d.write("cont/cont.info", "contname=qeltest\ncontid=qel-feature-libs\nrt_policies='rt'\n");
  d.write("rtpol/rt.json", policy);
  d.write("mode/mode.dat", mode_record(true));
  if (tracing) d.write("cont/policy.dat", minimal_image_profile("traced", "", 1));
}

uint64_t bounding_set(const std::string& out) {
  size_t at = out.find("CapBnd:");
  return at == std::string::npos ? 0 : strtoull(out.c_str() + at + 7, nullptr, 16);
}

TEST(FeatureLibraries, AnOrdinaryProgramLoadsNoneOfThem) {
  // LD_DEBUG=files names every object the loader maps, at start-up and on
  // a later dlopen alike.
  TempDir rt;
  write_runtime(rt, R"({"name": "ordinary", "block_executables": ["/usr/bin/nc"]})", false);
  QelrunOptions o;
  o.policy_dir = rt.path();
  o.env = {"LD_DEBUG=files"};
  QelrunResult r = run_qelrun({"/usr/bin/true"}, o);
  ASSERT_EQ(r.status, 0) << tail(r.err);
  ASSERT_TRUE(contains(r.err, "file=libcjson")) << "the loader's report is missing\n" << tail(r.err);
  for (const char* soname : {QEL_ZYDIS_SONAME, QEL_LMDB_SONAME, QEL_CAP_SONAME}) {
    SCOPED_TRACE(soname);
    EXPECT_FALSE(contains(r.err, std::string("file=") + soname)) << tail(r.err, 6000);
  }
}

TEST(FeatureLibraries, AMissingOneTurnsOnlyItsFeatureOff) {
  if (getuid() != 0 || (bounding_set(read_file("/proc/self/status")) & (1ull << kNetRaw)) == 0)
    GTEST_SKIP() << "needs root with CAP_NET_RAW in the bounding set";
  const std::string patched =
      "patched: mov_imm=1 push=1 riprel=0 after_pad=0 target=0 redzone=1 syscall3=1\nshapes ok\n";
  const std::string untouched =
      "patched: mov_imm=0 push=0 riprel=0 after_pad=0 target=0 redzone=0 syscall3=0\nshapes ok\n";
  struct Case {
    const char* name;
    const char* soname;  // hidden from the program
    bool tracing;
    bool store;                        // a site store with the program's records
    std::vector<std::string> command;  // kCaps prints the capability sets
    std::string out;                   // the whole output ("" for the capability probe)
    std::vector<std::string> log;      // what the diagnostic log says
    bool dropped;                      // the policy's capability drop happened
  } kCases[] = {
      // Neither a scan nor a check of stored records can run without it.
      {"decoder", QEL_ZYDIS_SONAME, true, true, {kRaw, "shapes"}, untouched,
       {std::string("cannot load ") + QEL_ZYDIS_SONAME, "the syscall-site scan is off",
        "no instruction decoder: not instrumenting"},
       true},
      // The store is passed over; the program's own code is scanned.
      {"site store", QEL_LMDB_SONAME, true, true, {kRaw, "shapes"}, patched,
       {std::string("cannot load ") + QEL_LMDB_SONAME, "the site store is off", "sites instrumented (scanned)"},
       true},
      // The capability stays; nothing else changes.
      {"capabilities", QEL_CAP_SONAME, false, false, {kCaps}, "",
       {std::string("cannot load ") + QEL_CAP_SONAME, "capability dropping is off"},
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = library_file(c.soname);
    ASSERT_FALSE(file.empty()) << c.soname;
    TempDir rt;
    write_runtime(rt, R"({"name": "rt", "enforce": true, "drop_capabilities": ["NET_RAW"]})", c.tracing);
    if (c.store) {
      RunResult put = run_command({kQelsites, "scan", rt.path() + "/binsyscalls.db", kRaw});
      ASSERT_EQ(put.status, 0) << put.err;
    }
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.env = {"QELLIB_DEBUG=1"};
    o.extra_args = {"--bind=/dev/null:" + file};
    QelrunResult r = run_qelrun(c.command, o);
    EXPECT_EQ(r.status, 0) << tail(r.err);
    if (c.out.empty()) {
      EXPECT_NE(bounding_set(r.out) & (1ull << kNetRaw), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out) << tail(r.err);
    }
    for (const std::string& line : c.log) EXPECT_TRUE(contains(r.err, line)) << line << "\n" << tail(r.err, 6000);
    size_t drops = 0;
    for (const auto& e : alerts(r.events)) drops += contains(e, member("action", "drop_capability"));
    EXPECT_EQ(drops, c.dropped ? 1u : 0u) << r.out;
  }
}

}  // namespace
}  // namespace qeltest
