// The qelpolicy program, run as a separate process: profile description round
// trips, validation reports with positions, and show-load over a runtime
// directory.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "tools/common/mode_files.h"

namespace {

// Runs the built qelpolicy program as a child process and checks its exit status, standard output
// and standard error. The fixture gives each test a temporary directory; tests write input files
// there, hand the paths to the program through one helper and compare what comes back. Many inputs
// are produced by profile-write itself, so a change in the writer also shows up in the tests for
// reading, validating and loading. The statuses expected here follow one scheme: 0 for success, 1
// for problems found in the input, 2 for wrong usage or a path that cannot be read.
const std::string kTool = std::string(QEL_BUILD_DIR) + "/bin/qelpolicy";

// Takes the arguments by value because the program's path is inserted in front of them; callers
// pass only what follows the program name.
qeltest::RunResult qelpolicy(std::vector<std::string> args) {
  args.insert(args.begin(), kTool);
  return qeltest::run_command(args);
}

// Reads the whole file in binary, so NUL bytes are kept. The false return tells a file that cannot
// be opened from an empty one, which matters for the mode files, whose absence must fail the test.
bool slurp(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

// GoogleTest builds a new fixture object for each test, so files written to dir_ by one test are
// not seen by another. Within a test the directory is shared, and loops that reuse a file name
// overwrite the earlier case.
class QelPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so an unbuilt program gives this
    // one message instead of a series of odd statuses.
    ASSERT_EQ(access(kTool.c_str(), X_OK), 0) << kTool << " is not built";
    // With an empty path, names such as dir_.path() + "/p.dat" would point at the root of the file
    // system.
    ASSERT_FALSE(dir_.path().empty());
  }
  qeltest::TempDir dir_;
};

// write -> read -> write gives the same bytes, and reading both files gives
// the same description, for every checked-in seed description (hostile ones
// included: their declared lengths are not printed back, so only the
// well-formed seeds are compared byte for byte).
TEST_F(QelPolicy, ProfileRoundTripIsByteExact) {
  std::string seeds = std::string(QEL_SOURCE_DIR) + "/fuzz/seeds/image_profile";
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    // The stem drops the extension, so a seed a.json gives a.1.dat, a.desc.json and a.2.dat side
    // by side in the temporary directory.
    std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    std::string first = dir_.path() + "/" + name + ".1.dat";
    std::string second = dir_.path() + "/" + name + ".2.dat";
    auto w1 = qelpolicy({"profile-write", entry.path().string(), first});
    // Hostile seeds must pass this step too: the writer has to be able to produce a malformed file
    // from a description, and only reading it back reports the problems.
    ASSERT_EQ(w1.status, 0) << w1.err;
    auto r1 = qelpolicy({"profile-read", first});
    // Searching backwards from position 0 can match only at position 0, which makes this a prefix
    // test.
    if (name.rfind("hostile_", 0) == 0) {
      // A hostile file is described as far as it goes and its problems are reported.
      EXPECT_EQ(r1.status, 1);
      EXPECT_NE(r1.err.find(": byte "), std::string::npos) << r1.err;
      // Leaves the seed out of the count, so hostile seeds do not help to reach the minimum
      // checked after the loop.
      continue;
    }
    ASSERT_EQ(r1.status, 0) << r1.err;
    // The printed description becomes the input of the second write, so a field that profile-read
    // left out or changed shows up as a difference in bytes, unless the writer's default happens
    // to restore it.
    std::string desc = dir_.write(name + ".desc.json", r1.out);
    auto w2 = qelpolicy({"profile-write", desc, second});
    ASSERT_EQ(w2.status, 0) << w2.err;
    EXPECT_EQ(qeltest::read_file(first), qeltest::read_file(second));
    auto r2 = qelpolicy({"profile-read", second});
    // Comparing the descriptions as well catches output that varies between runs over identical
    // bytes.
    EXPECT_EQ(r2.out, r1.out);
    ++compared;
  }
  // Without a minimum the test would pass with an empty seed directory or one that holds only
  // hostile seeds.
  EXPECT_GE(compared, 5);
}

TEST_F(QelPolicy, ProfileReadShowsWhatWasWritten) {
  // The description leaves out enabled to exercise a default, and gives the second rule a kind
  // that differs from what its trailing slash implies. The blanks around the user list are part of
  // the value and must come back unchanged.
  std::string desc = dir_.write("d.json", R"({
    "allow_users": " 0 1000 ", "max_processes": 9,
    "rules": [{"class": "x", "path": "/usr/bin/app", "sha256": "ab"},
              {"class": "r", "path": "/etc/", "kind": "f", "audit": 0}],
    "drop_capabilities": "CAP_NET_RAW", "enforce": 0, "short_name": "s", "name": "long name"})");
  std::string out = dir_.path() + "/p.dat";
  ASSERT_EQ(qelpolicy({"profile-write", desc, out}).status, 0);
  auto r = qelpolicy({"profile-read", out});
  ASSERT_EQ(r.status, 0) << r.err;
  cJSON* d = cJSON_Parse(r.out.c_str());
  ASSERT_NE(d, nullptr) << r.out;
  // A missing key gives a null item, which cJSON_IsString answers with false, so absent and
  // wrongly typed values both become a marker that the comparison prints instead of a null pointer
  // to follow.
  auto text = [&](const cJSON* o, const char* k) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsString(v) ? std::string(v->valuestring) : std::string("<absent>");
  };
  // The fallback -999 is none of the numbers expected below, so a missing key cannot pass for a
  // real 0, as it could for enforce or audit.
  auto number = [&](const cJSON* o, const char* k) {
    const cJSON* v = cJSON_GetObjectItemCaseSensitive(o, k);
    return cJSON_IsNumber(v) ? v->valuedouble : -999.0;
  };
  EXPECT_EQ(text(d, "allow_users"), " 0 1000 ");
  EXPECT_EQ(number(d, "max_processes"), 9);
  EXPECT_EQ(number(d, "enforce"), 0);
  EXPECT_EQ(number(d, "enabled"), 1);  // the writer's default
  EXPECT_EQ(text(d, "name"), "long name");
  const cJSON* rules = cJSON_GetObjectItemCaseSensitive(d, "rules");
  // Fatal, because the lines below index both rules.
  ASSERT_EQ(cJSON_GetArraySize(rules), 2);
  const cJSON* r0 = cJSON_GetArrayItem(rules, 0);
  const cJSON* r1 = cJSON_GetArrayItem(rules, 1);
  EXPECT_EQ(text(r0, "path"), "/usr/bin/app");
  EXPECT_EQ(text(r0, "sha256"), "ab");
  EXPECT_EQ(text(r1, "kind"), "f");  // differs from the path's own kind, so it is shown
  EXPECT_EQ(number(r1, "audit"), 0);
  // The first rule was written without a kind, and the reader prints one only where it differs
  // from the kind the path implies.
  EXPECT_EQ(text(r0, "kind"), "<absent>");
  cJSON_Delete(d);
}

TEST_F(QelPolicy, ProfileWriteRejectsBadDescriptions) {
  // Each case pairs one faulty description with the start of the message it must produce, up to
  // the detail that matters; the test looks for it anywhere in standard error.
  struct Case {
    const char* desc;
    const char* where;  // JSON path named in the message
  } kCases[] = {
      {R"({"max_proceses": 3})", "$.max_proceses: unknown key"},               // typo
      {R"({"enabled": 256})", "$.enabled: must be an integer"},                // u8 range
      {R"({"enforce": 1.5})", "$.enforce: must be an integer"},                // not whole
      {R"({"short_name": "0123456789012345678901234567890123"})", "$.short_name: longer than 32"},
      {R"({"rules": [{"class": "q", "path": "/a"}]})", "$.rules[0].class"},    // unknown class letter
      {R"({"rules": [{"class": "x"}]})", "$.rules[0].path: missing"},
      {R"({"rules": {}})", "$.rules: must be an array"},
      {R"({"end_after": "short_name", "name": "x"})", "$.name: given, but the file ends"},
      {R"({"reserved_block": "abc"})", "$.reserved_block: must be 64"},
      {R"([1, 2])", "$: the description must be a JSON object"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.desc);
    std::string desc = dir_.write("bad.json", c.desc);
    // The same output name serves every case, so the existence check also relies on the earlier
    // cases having left nothing behind.
    std::string out = dir_.path() + "/never.dat";
    auto r = qelpolicy({"profile-write", desc, out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.where), std::string::npos) << r.err;
    // A rejected description must not leave an output file, not even an empty or partial one.
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  // The text stops after the colon, so parsing fails before there is any key to name, and the
  // message speaks of the JSON as a whole.
  auto r = qelpolicy({"profile-write", dir_.write("nojson.json", "{\"a\": "), dir_.path() + "/x.dat"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not valid JSON"), std::string::npos) << r.err;
}

TEST_F(QelPolicy, ValidateProfileReportsByteOffsets) {
  // In the truncation case the rules start at byte 28 and declare 15 bytes, but the file is cut at
  // 33, which leaves 5 of them. The problem is placed at the section's start, byte 28, not at the
  // cut.
  struct Case {
    const char* desc;
    int status;
    const char* message;  // part of stderr; null: none expected
  } kCases[] = {
      // a clean profile
      {R"({"rules": [{"class": "x", "path": "/bin/ls"}], "name": "ok"})", 0, nullptr},
      // entry size below 8 at the first rule (offset 28: after the fixed head and an empty uids section)
      {R"({"rules": [{"class": "x", "path": "/bin/ls", "size": 2}]})", 1, "byte 28: rule entry size 2 is below 8"},
      // enforce outside -1..1
      {R"({"enforce": 5})", 1, "enforce is 5"},
      // encrypt set
      {R"({"encrypt": 1})", 1, "byte 8: encrypt is 1"},
      // a digest that is not a SHA-256
      {R"({"rules": [{"class": "x", "path": "/bin/ls", "sha256": "xyz"}]})", 1, "digest is not 64 hexadecimal digits"},
      // a file cut inside the rules
      {R"({"rules": [{"class": "x", "path": "/bin/ls"}], "truncate_at": 33})", 1, "byte 28: rules declares 15 bytes"},
      // a file that stops early: the profile is disabled
      {R"({"end_after": "max_processes"})", 1, "file ends before field rules_length"},
      // users without the framing blanks
      {R"({"allow_users": "0 1000"})", 1, "byte 20: allow_users should have one blank"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.desc);
    std::string desc = dir_.write("v.json", c.desc);
    std::string file = dir_.path() + "/v.dat";
    // The writer must accept these descriptions although the profiles they give are faulty. It
    // refuses only what it cannot store, such as 256 in a one-byte field, while a value like
    // enforce 5 is stored and left for validate-profile to report.
    ASSERT_EQ(qelpolicy({"profile-write", desc, file}).status, 0);
    auto r = qelpolicy({"validate-profile", file});
    EXPECT_EQ(r.status, c.status) << r.err;
    // A case without a message requires an empty standard error, so a stray warning on a good
    // profile fails too.
    if (c.message != nullptr)
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err, "");
  }
  // These bytes are written directly instead of through profile-write, and the problem must be
  // placed at the very start of the file.
  std::string magic = dir_.write("m.dat", "@QEX\1\0\0\0");
  auto r = qelpolicy({"validate-profile", magic});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("byte 0: wrong file format"), std::string::npos) << r.err;
}

TEST_F(QelPolicy, ValidateRuntimeReportsJsonPaths) {
  // Positions are JSON paths with array indexes from 0, so the 7 in ["/a", 7] is item [1]. Only
  // text that does not parse is placed by line and column, both counted from 1: in the second line
  // of the last case two blanks, "x", a colon and a blank fill columns 1 to 7, and the stray brace
  // is column 8.
  struct Case {
    const char* doc;
    int status;
    const char* message;  // part of stderr; null: clean
  } kCases[] = {
      {R"({"name": "p", "enforce": true, "block_executables": ["/usr/bin/nc"]})", 0, nullptr},
      {R"({"enforce": true})", 1, "$.name: missing"},
      {R"({"name": ""})", 1, "$.name: must be a non-empty text"},
      {R"({"name": "p", "Name": "q"})", 1, "$.Name: repeats $.name"},
      {R"({"name": "p", "enforce": "TRUE"})", 1, "$.enforce: the text \"TRUE\" reads as false"},
      {R"({"name": "p", "block_executables": ["/a", 7]})", 1, "$.block_executables[1]: not a non-empty text"},
      {R"({"name": "p", "allow_executables": ["/a@SHA256:12"]})", 1, "$.allow_executables[0]: digest"},
      {R"({"name": "p", "block_inbound_ports": ["22", "90000"]})", 1, "$.block_inbound_ports[1]: not a port"},
      {R"({"name": "p", "exec_lockdown_white_list": ["/bin/sh"]})", 1, "ignored unless exec_lockdown is true"},
      {R"({"name": "p", "monitored_files": ["/a"], "monitored_files_read": "true"})", 1,
       "$.monitored_files_read: only the JSON value true counts"},
      {R"({"name": "p", "blok_root": true})", 1, "$.blok_root: unknown key"},
      {R"({"name": "p", "max_processes": -3})", 1, "$.max_processes: must be a whole number"},
      {"{\"name\": \"p\",\n  \"x\": }", 1, "not valid JSON (line 2 column 8)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.doc);
    // No case depends on other files: the policy is judged from its own text.
    auto r = qelpolicy({"validate-runtime", dir_.write("rt.json", c.doc)});
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.message != nullptr)
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    else
      EXPECT_EQ(r.err, "");
  }
}

TEST_F(QelPolicy, ValidateContInfoReportsLines) {
  // Each faulty line carries a different problem, and the good lines stand first and last, so one
  // run shows that a problem neither stops the walk nor shifts the line numbers after it.
  std::string file = dir_.write("cont.info",
                                "contid=abc\n"          // 1 fine
                                "no equals sign\n"      // 2
                                "colour=blue\n"         // 3 unknown key
                                "contid=def\n"          // 4 repeated
                                "imagename=\n"          // 5 empty value
                                "contuid=12a\n"         // 6 not a number
                                "rt_policies='a','../b'\n"  // 7 a name that leaves the directory
                                "cont_create_time=1700000000.5");  // 8 fine, no newline
  auto r = qelpolicy({"validate-continfo", file});
  EXPECT_EQ(r.status, 1);
  for (const char* want : {"line 2: no '='", "line 3: unknown key 'colour'", "line 4: key 'contid' already given on line 1",
                           "line 5: empty value", "line 6: contuid must be a decimal number",
                           "line 7: rt_policies item 2 names '../b'"})
    EXPECT_NE(r.err.find(want), std::string::npos) << want << "\n" << r.err;
  EXPECT_EQ(r.err.find("line 1:"), std::string::npos) << r.err;
  // The last line has no newline and holds a fraction of a second; it must still be read and
  // accepted.
  EXPECT_EQ(r.err.find("line 8:"), std::string::npos) << r.err;

  // Neither policy exists, yet the status is 0. The file does not lie in a folder named cont, so
  // validate-continfo has no rtpol folder to look in and checks only the names.
  auto ok = qelpolicy({"validate-continfo", dir_.write("good.info", "contid=abc\nrt_policies='a','b'\n")});
  EXPECT_EQ(ok.status, 0) << ok.err;
}

// The tool takes an item's name as the library does (first quote to last),
// so a name with a quote inside is judged whole.
TEST_F(QelPolicy, ValidateContInfoReadsNamesAsTheLibraryDoes) {
  // From the first quote to the last the name is x/'y. Stopping at the second quote would give x/
  // instead, and the message would not match.
  auto r = qelpolicy({"validate-continfo", dir_.write("quote.info", "contid=abc\nrt_policies='x/'y'\n")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("rt_policies item 1 names 'x/'y'"), std::string::npos) << r.err;
}

TEST_F(QelPolicy, ShowLoadRunsTheLoadPass) {
  std::string root = dir_.path() + "/root";
  std::string desc = dir_.write("profile.json", R"({"rules": [{"class": "z", "path": "/usr/bin/nc"}],
      "allow_users": " 0 ", "enforce": 1, "short_name": "img", "name": "image profile"})");
  // The folder is made first because the program, not the test helper, writes policy.dat into it.
  std::filesystem::create_directories(root + "/cont");
  ASSERT_EQ(qelpolicy({"profile-write", desc, root + "/cont/policy.dat"}).status, 0);
  dir_.write("root/cont/cont.info", "contid=abc\nrt_policies='p1'\n");
  dir_.write("root/rtpol/p1.json", R"({"name": "p1", "readonly_files": ["/etc/*"]})");
  // These are the bytes that mode --enforce writes, so the load pass finds enforcing switched on.
  dir_.write("root/mode/mode.dat", qeltools::mode_record_bytes({}));
  auto r = qelpolicy({"show-load", root});
  ASSERT_EQ(r.status, 0) << r.err;
  cJSON* d = cJSON_Parse(r.out.c_str());
  ASSERT_NE(d, nullptr) << r.out;
  const cJSON* policies = cJSON_GetObjectItemCaseSensitive(d, "policies");
  // The positions matter below: the image profile is expected first and the runtime policy second.
  ASSERT_EQ(cJSON_GetArraySize(policies), 2) << r.out;
  const cJSON* img = cJSON_GetArrayItem(policies, 0);
  const cJSON* rt = cJSON_GetArrayItem(policies, 1);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(img, "name")->valuestring, "image profile");
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(img, "mode")->valuestring, "enforce");
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(img, "policy_type")->valuedouble, 1);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(rt, "name")->valuestring, "p1");
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(rt, "policy_type")->valuedouble, 3);
  const cJSON* rt_rules = cJSON_GetObjectItemCaseSensitive(rt, "rules");
  ASSERT_EQ(cJSON_GetArraySize(rt_rules), 1);
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(rt_rules, 0), "path")->valuestring, "/etc/");
  // Block-exec from the profile, read-only from the policy, users from the profile.
  char* printed = cJSON_PrintUnformatted(cJSON_GetObjectItemCaseSensitive(d, "controls"));
  // The array is searched as one string, so the test does not depend on the order of the control
  // names.
  std::string controls = printed != nullptr ? printed : "";
  cJSON_free(printed);
  EXPECT_NE(controls.find("BLOCK_EXEC"), std::string::npos) << controls;
  EXPECT_NE(controls.find("READONLY_FILES"), std::string::npos) << controls;
  EXPECT_NE(controls.find("ALLOW_USERS"), std::string::npos) << controls;
  cJSON_Delete(d);

  // Without the mode record every policy of the pass runs audit only.
  std::filesystem::remove(root + "/mode/mode.dat");
  // A new process loads the directory again, so nothing from the first pass can carry over.
  auto r2 = qelpolicy({"show-load", root});
  ASSERT_EQ(r2.status, 0) << r2.err;
  cJSON* d2 = cJSON_Parse(r2.out.c_str());
  ASSERT_NE(d2, nullptr);
  const cJSON* p2 = cJSON_GetObjectItemCaseSensitive(d2, "policies");
  ASSERT_EQ(cJSON_GetArraySize(p2), 2);
  // The profile still says enforce 1, which shows that the missing mode record outweighs the
  // profile's own setting.
  EXPECT_STREQ(cJSON_GetObjectItemCaseSensitive(cJSON_GetArrayItem(p2, 0), "mode")->valuestring, "audit only");
  cJSON_Delete(d2);
}

TEST_F(QelPolicy, UsageErrors) {
  // No command, an unknown command and a missing argument all count as usage errors.
  EXPECT_EQ(qelpolicy({}).status, 2);
  EXPECT_EQ(qelpolicy({"frobnicate", "x"}).status, 2);
  EXPECT_EQ(qelpolicy({"profile-write", "only-one"}).status, 2);
  // A file that cannot be read is not "problems found".
  for (const char* cmd : {"validate-profile", "validate-runtime", "validate-continfo", "profile-read"})
    EXPECT_EQ(qelpolicy({cmd, dir_.path() + "/missing.dat"}).status, 2) << cmd;
  EXPECT_EQ(qelpolicy({"show-load", dir_.path() + "/missing"}).status, 2);
}

// show-load and validate-continfo fail a directory that loads nothing or
// misses a policy it names, and say why.
TEST_F(QelPolicy, NothingLoadedIsAProblem) {
  // In the second case p1 exists and loads, but the missing p2 alone is enough to fail both
  // commands. In the last case continfo is not used, since there is no file to validate.
  struct Case {
    const char* name;
    const char* info;    // cont/cont.info, null for none
    bool policy;         // rtpol/p1.json present
    int show_load;       // exit status of show-load
    int continfo;        // exit status of validate-continfo (when info is given)
    const char* reason;  // on show-load's standard error
  } kCases[] = {
      {"loads", "contid=a\nrt_policies='p1'\n", true, 0, 0, "1 policy 'p1'"},
      {"named policy missing", "contid=a\nrt_policies='p1','p2'\n", true, 1, 1,
       "policy 'p2' named by rt_policies does not exist"},
      {"no names", "contid=a\n", true, 1, 1, "no rt_policies line"},
      {"no information", nullptr, true, 1, 0, "no container information"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own directory: a cont.info left by an earlier case would spoil the one
    // that must have none.
    qeltest::TempDir d;
    if (c.info != nullptr) d.write("cont/cont.info", c.info);
    if (c.policy) d.write("rtpol/p1.json", R"({"name": "p1", "block_executables": ["/usr/bin/nc"]})");
    d.write("mode/mode.dat", qeltools::mode_record_bytes({}));
    auto r = qelpolicy({"show-load", d.path()});
    EXPECT_EQ(r.status, c.show_load) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    if (c.info != nullptr) {
      // The path ends in cont/cont.info, which lets validate-continfo find the rtpol folder beside
      // it and notice that p2 is missing.
      auto v = qelpolicy({"validate-continfo", d.path() + "/cont/cont.info"});
      EXPECT_EQ(v.status, c.continfo) << v.err;
    }
  }
}

TEST_F(QelPolicy, ModeWritesTheModeFiles) {
  // The records need an explicit length, since a string built from the literal alone would end at
  // its first NUL byte and be empty.
  struct Case {
    const char* option;
    std::string record;  // mode.dat afterwards
    char bw;             // mode_bw.txt afterwards
    const char* shown;   // what `mode DIR` prints after it
  } kCases[] = {
      {"--enforce", qeltools::mode_record_bytes({}), '1', "enforce"},
      {"--audit", std::string("\0\0\0\0\0\0\0\1", 8), '0', "audit only"},
      {"--protection-off", std::string("\0\0\0\0\0\0\0\0", 8), '0', "protection off"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.option);
    qeltest::TempDir d;
    auto w = qelpolicy({"mode", d.path(), c.option});
    ASSERT_EQ(w.status, 0) << w.err;
    std::string rec, bw;
    ASSERT_TRUE(slurp(d.path() + "/mode/mode.dat", &rec));
    ASSERT_TRUE(slurp(d.path() + "/mode/mode_bw.txt", &bw));
    EXPECT_EQ(rec, c.record);
    // Exactly one character is expected, with no newline after it.
    EXPECT_EQ(bw, std::string(1, c.bw));
    auto shown = qelpolicy({"mode", d.path()});
    EXPECT_EQ(shown.status, 0);
    EXPECT_NE(shown.out.find(c.shown), std::string::npos) << shown.out;
  }
  // The force-audit bytes of an existing record survive a switch.
  qeltest::TempDir d;
  // In a new directory --audit writes zeros before the last byte, as the table shows. Here the
  // sixth and seventh bytes must stay 1 while the first goes from 1 to 0, so the command has to
  // read the old record before writing.
  d.write("mode/mode.dat", std::string("\1\0\0\0\0\1\1\1", 8));
  ASSERT_EQ(qelpolicy({"mode", d.path(), "--audit"}).status, 0);
  std::string rec;
  ASSERT_TRUE(slurp(d.path() + "/mode/mode.dat", &rec));
  EXPECT_EQ(rec, std::string("\0\0\0\0\0\1\1\1", 8));
  // Two modes at once are a usage error, even though each is valid alone.
  EXPECT_EQ(qelpolicy({"mode", d.path(), "--audit", "--enforce"}).status, 2);
  qeltest::TempDir empty;
  EXPECT_EQ(qelpolicy({"mode", empty.path()}).status, 1);  // no record: audit only
}

}  // namespace
