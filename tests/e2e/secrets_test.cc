// Secrets and encrypted values as programs see them: bash, python3 and the
// children they start, under the library, with a runtime directory whose
// secrets and settings the test writes with qelsecret.
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {

constexpr const char* kQelsecret = QEL_BUILD_DIR "/bin/qelsecret";

// A runtime directory with secrets, optional container information and
// optional encryption settings whose key and lengths are made up here.
class SecretRuntime {
 public:
  SecretRuntime() {
    std::random_device rd;
    std::mt19937 rng(rd());
    const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!#%&*+-.";
    for (int i = 0; i < 32; ++i) key_ += kChars[rng() % (sizeof kChars - 1)];
    for (int i = 0; i < 50; ++i) lengths_ += (i ? "," : "") + std::to_string(1 + rng() % 2000);
  }
  const std::string& path() const { return dir_.path(); }
  const std::string& key() const { return key_; }
  std::string settings_path() const { return dir_.path() + "/cont/enc_settings"; }

  void write_settings() {
    dir_.write("cont/enc_settings", "default_key=" + key_ + "\nkeystream_lengths=" + lengths_ + "\n");
  }
  // Container information naming the image (empty: an imagename line with
  // nothing after the '='), with the runtime policy `rt` when policy_json is
  // not empty.
  void write_cont_info(const std::string& image, const std::string& policy_json = "") {
    std::string info = "contname=qeltest\ncontid=qel-secrets-test\nimagename=" + image + "\n";
    if (!policy_json.empty()) {
      info += "rt_policies='rt'\n";
      dir_.write("rtpol/rt.json", policy_json);
      dir_.write("mode/mode.dat", mode_record(true));
    }
    dir_.write("cont/cont.info", info);
  }
  // Secrets through the tool, NAME=VALUE each.
  void write_secrets(const std::vector<std::string>& pairs) {
    std::vector<std::string> argv = {kQelsecret, "--ready", "write-dir", dir_.path() + "/secrets"};
    argv.insert(argv.end(), pairs.begin(), pairs.end());
    RunResult r = run_command(argv);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void write_file(const std::string& rel, const std::string& content) { dir_.write(rel, content); }
  // The tool's encrypted text of clear under an image name or the default key
  // (image empty); the settings must have been written.
  std::string encrypt(const std::string& clear, const std::string& image) {
    std::vector<std::string> argv = {kQelsecret, "--settings", settings_path()};
    if (image.empty()) {
      argv.push_back("--default-key");
    } else {
      argv.push_back("--image");
      argv.push_back(image);
    }
    argv.push_back("encrypt");
    argv.push_back(clear);
    RunResult r = run_command(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

 private:
  TempDir dir_;
  std::string key_;
  std::string lengths_;
};

// Prints "bash NAME value" (or <unset>) for each name, then runs python3
// with the program in PYPROG (see py_program), which does the same and
// starts a bash that does it again.
std::vector<std::string> show_everywhere(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += " " + n;
  std::string script = "for n in" + list + "; do echo \"bash $n ${!n-<unset>}\"; done; " +
                       std::string(kPython) + " -c \"$PYPROG\"";
  return {"/bin/bash", "-c", script};
}

// The lines each of the three programs print for name=value.
std::vector<std::string> expected_lines(const std::string& name, const std::string& value) {
  return {"bash " + name + " " + value, "py " + name + " " + value, "sh " + name + " " + value};
}

std::string py_program(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& n : names) list += " " + n;
  return "import os,subprocess\n"
         "for n in '" + list + "'.split(): print('py', n, os.environ.get(n, '<unset>'))\n"
         "subprocess.run(['/bin/bash', '-c', 'for n in" + list +
         "; do echo \"sh $n ${!n-<unset>}\"; done'], check=True)\n";
}

QelrunResult run_showing(const SecretRuntime& rt, const std::vector<std::string>& env,
                         const std::vector<std::string>& names) {
  QelrunOptions o;
  o.policy_dir = rt.path();
  o.env = env;
  o.env.push_back("PYPROG=" + py_program(names));
  return run_qelrun(show_everywhere(names), o);
}

void expect_values(const QelrunResult& r,
                   const std::vector<std::pair<std::string, std::string>>& want) {
  std::vector<std::string> lines = split_lines(r.out);
  for (const auto& [name, value] : want)
    for (const std::string& l : expected_lines(name, value))
      EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l << "\n" << r.out << r.err;
}

TEST(Secrets, SubstitutedInProgramsAndTheirChildren) {
  SecretRuntime rt;
  rt.write_secrets({"plain=pl41n-v4lue", "x/y=t00l-sl4sh", "db.user=db-us3r", "db.pass=db-p4ss"});
  rt.write_file("secrets/a%2Fb", "f1le-sl4sh");
  struct Case {
    const char* comment;
    bool boxwarden;
    std::vector<std::pair<std::string, std::string>> want;
  } kCases[] = {
      {"container mode", false,
       {{"P", "pl41n-v4lue"}, {"S", "f1le-sl4sh"}, {"T", "t00l-sl4sh"}, {"DB", "{db}"},
        {"DB_user", "<unset>"}, {"BAD", "{plain"}, {"TAVIK_SECRETS", "<unset>"}}},
      {"embedded enforcer: multi-value secrets", true,
       {{"P", "pl41n-v4lue"}, {"DB", "{db}"}, {"DB_user", "db-us3r"}, {"DB_pass", "db-p4ss"},
        {"BAD", "{plain"}, {"TAVIK_SECRETS", "<unset>"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.comment);
    std::vector<std::string> env = {"P={plain}", "S={a/b}", "T={x/y}", "DB={db}", "BAD={plain",
                                    "TAVIK_SECRETS=1"};
    if (c.boxwarden) env.push_back("TAVIK_BOXWARDEN=1");
    QelrunResult r =
        run_showing(rt, env, {"P", "S", "T", "DB", "DB_user", "DB_pass", "BAD", "TAVIK_SECRETS"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_values(r, c.want);
  }
}

TEST(Secrets, ContainerLevelEncryptionSubstitutesNothing) {
  SecretRuntime rt;
  rt.write_secrets({"plain=pl41n-v4lue"});
  QelrunResult r = run_showing(rt, {"P={plain}", "TAVIK_SECRETS=1", "TAVIK_CONT_LVL_ENCRYPT=1"},
                               {"P", "TAVIK_SECRETS", "TAVIK_CONT_LVL_ENCRYPT"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_values(r, {{"P", "{plain}"}, {"TAVIK_SECRETS", "<unset>"}, {"TAVIK_CONT_LVL_ENCRYPT", "<unset>"}});
}

TEST(EncryptedValues, DecryptWithTheRightKeyOnly) {
  SecretRuntime rt;
  rt.write_settings();
  const std::string image = "registry.example/shop/web:2.1";
  std::string by_image = rt.encrypt("1m4ge-cl34r", image);
  std::string by_default = rt.encrypt("d3f4ult-cl34r", "");
  std::string empty = rt.encrypt("", image);
  ASSERT_EQ(by_image.rfind("tavik-enc:", 0), 0u) << by_image;
  std::string short_form = "enc:" + by_image.substr(10);
  struct Case {
    const char* comment;
    const char* image;   // null: no container information
    bool settings;
    std::vector<std::pair<std::string, std::string>> want;
  } kCases[] = {
      {"the workload's image", image.c_str(), true,
       {{"A", "1m4ge-cl34r"}, {"B", "1m4ge-cl34r"}, {"C", by_default}, {"E", ""}}},
      {"another image", "registry.example/shop/web:2.2", true,
       {{"A", by_image}, {"B", short_form}, {"C", by_default}}},
      {"no container information: the default key", nullptr, true,
       {{"A", by_image}, {"C", "d3f4ult-cl34r"}}},
      {"an empty image name: the default key", "", true, {{"A", by_image}, {"C", "d3f4ult-cl34r"}}},
      {"no image and no settings", nullptr, false, {{"A", by_image}, {"C", by_default}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.comment);
    SecretRuntime run_rt;
    if (c.image != nullptr) run_rt.write_cont_info(c.image);
    if (c.settings) run_rt.write_file("cont/enc_settings", read_file(rt.settings_path()));
    QelrunResult r = run_showing(
        run_rt, {"A=" + by_image, "B=" + short_form, "C=" + by_default, "E=" + empty, "QELLIB_DEBUG=1"},
        {"A", "B", "C", "E"});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_values(r, c.want);
    if (!c.settings) {
      EXPECT_TRUE(contains(r.err, "encrypted value of C left unchanged: the settings file is missing"))
          << tail(r.err);
    }
  }
}

// The exported calls of the scrambler, from a workload: they use the
// deployment's settings file, and refuse to scramble without it.
TEST(EncryptedValues, ExportedCallsUseTheSettingsFile) {
  const char* kProgram =
      "import ctypes\n"
      "l = ctypes.CDLL(None)\n"
      "l.ENC_defaultkey.restype = ctypes.c_char_p\n"
      "b = ctypes.create_string_buffer(b'abc', 3)\n"
      "r1 = l.ENC_scramble(b, 3, b'k'); once = b.raw\n"
      "r2 = l.ENC_scramble(b, 3, b'k')\n"
      "r3 = l.ENC_scramble(b, 3, b'')  # a key of length 0 is refused\n"
      "print('key=%s rc=%d,%d,%d changed=%s back=%s' % (l.ENC_defaultkey().decode(), r1, r2, r3,\n"
      "      once != b'abc', b.raw == b'abc'))\n";
  for (bool settings : {true, false}) {
    SCOPED_TRACE(settings ? "with settings" : "without settings");
    SecretRuntime rt;
    if (settings) rt.write_settings();
    QelrunOptions o;
    o.policy_dir = rt.path();
    QelrunResult r = run_qelrun({kPython, "-c", kProgram}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, settings ? "key=" + rt.key() + " rc=0,0,-1 changed=True back=True\n"
                              : std::string("key= rc=-1,-1,-1 changed=False back=True\n"));
  }
}

// The runtime directory qelrun kept (--keep), from its report, or empty.
std::string kept_runtime(const std::string& err) {
  const std::string mark = "qelrun: runtime directory kept in ";
  size_t at = err.rfind(mark);
  if (at == std::string::npos) return "";
  at += mark.size();
  return err.substr(at, err.find('\n', at) - at);
}

// Paths (relative to root) of the regular files under root that hold any
// of the values, the subtree `skip` left out.
std::vector<std::string> files_holding(const std::string& root, const std::string& skip,
                                       const std::vector<std::string>& values) {
  namespace fs = std::filesystem;
  std::vector<std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_directory() && rel == skip) {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::string content = read_file(it->path().string());
    for (const std::string& v : values)
      if (contains(content, v)) found.push_back(rel + ": " + v);
  }
  return found;
}

// Everything the library writes in runs that substitute, decrypt, are
// judged and start children, at the most verbose level: no value appears,
// neither in the log and the events nor in the runtime directory's files
// (the secrets themselves aside).
TEST(Secrets, NoValueInTheLogOrTheEvents) {
  SecretRuntime rt;
  rt.write_settings();
  rt.write_cont_info("", R"({"name": "block-nc", "block_executables": ["/usr/bin/nc*"],
                             "audit_process_cmdline": true})");
  rt.write_secrets({"plain=pl41n-v4lue", "db.user=db-us3r", "db.pass=db-p4ss"});
  std::string by_default = rt.encrypt("d3f4ult-cl34r", "");
  const std::vector<std::string> names = {"P", "DB_user", "C"};
  const std::vector<std::string> kValues = {"pl41n-v4lue", "db-us3r", "db-p4ss", "d3f4ult-cl34r"};
  struct Case {
    const char* comment;
    bool boxwarden;
    std::vector<std::pair<std::string, std::string>> want;
  } kCases[] = {
      // bash is refused nc (an event), then starts python3, which starts bash.
      {"container mode", false, {{"P", "pl41n-v4lue"}, {"C", "d3f4ult-cl34r"}}},
      {"embedded enforcer", true, {{"P", "pl41n-v4lue"}, {"DB_user", "db-us3r"}, {"C", "d3f4ult-cl34r"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.comment);
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.env = {"P={plain}", "DB={db}", "C=" + by_default, "BAD={pl41n-v4lue", "QELLIB_DEBUG=3",
             "PYPROG=" + py_program(names)};
    if (c.boxwarden) o.env.push_back("TAVIK_BOXWARDEN=1");
    o.extra_args = {"--keep"};
    std::vector<std::string> cmd = show_everywhere(names);
    cmd[2] = "nc -h; " + cmd[2];
    QelrunResult r = run_qelrun(cmd, o);
    const std::string kept = kept_runtime(r.err);
    ASSERT_FALSE(kept.empty()) << tail(r.err);
    std::vector<std::string> leaked = files_holding(kept, "secrets", kValues);
    // The same search over the secrets shows it would see a value.
    std::vector<std::string> in_secrets = files_holding(kept + "/secrets", "", kValues);
    std::filesystem::remove_all(kept);
    ASSERT_EQ(r.status, 0) << tail(r.err);
    EXPECT_TRUE(leaked.empty()) << testing::PrintToString(leaked);
    EXPECT_EQ(in_secrets.size(), 3u) << testing::PrintToString(in_secrets);
    expect_values(r, c.want);
    // The search means something only when the values were there to leak.
    EXPECT_TRUE(contains(r.err, "qellib_load_secrets: set env P=<>")) << tail(r.err);
    EXPECT_TRUE(contains(r.err, "decrypted value of C")) << tail(r.err);
    if (!c.boxwarden) {
      EXPECT_FALSE(alerts(r.events).empty()) << testing::PrintToString(r.events);
    }
    std::string events;
    for (const auto& e : r.events) events += e + "\n";
    for (const std::string& v : kValues) {
      EXPECT_FALSE(contains(r.err, v)) << v;
      EXPECT_FALSE(contains(events, v)) << v;
    }
  }
}

// The tool on its own: the file names it writes, what it decrypts, and the
// settings and usage it refuses.
TEST(Qelsecret, Commands) {
  SecretRuntime rt;
  rt.write_settings();
  const std::string settings = rt.settings_path();
  std::string by_image = rt.encrypt("cl34r value", "acme/web:1");
  ASSERT_FALSE(by_image.empty());
  TempDir loose;
  std::string loose_settings = loose.write("settings", read_file(settings));
  ASSERT_EQ(chmod(loose_settings.c_str(), 0664), 0);
  struct Case {
    const char* comment;
    std::vector<std::string> args;  // after the program name
    int status;
    std::string out;                // the whole standard output, when status is 0
  } kCases[] = {
      {"decrypts under the same image", {"--settings", settings, "--image", "acme/web:1", "decrypt", by_image}, 0,
       "cl34r value\n"},
      {"the short prefix", {"--settings", settings, "--image", "acme/web:1", "decrypt", "enc:" + by_image.substr(10)},
       0, "cl34r value\n"},
      {"another image's key", {"--settings", settings, "--image", "acme/web:2", "decrypt", by_image}, 1, ""},
      {"the default key is another key", {"--settings", settings, "--default-key", "decrypt", by_image}, 1, ""},
      {"Base64 of a wrong length", {"--settings", settings, "--image", "x", "decrypt", "tavik-enc:QUJDR"}, 1, ""},
      {"settings writable by the group", {"--settings", loose_settings, "--image", "x", "encrypt", "v"}, 1, ""},
      {"no key named", {"--settings", settings, "encrypt", "v"}, 1, ""},
      {"both keys named", {"--settings", settings, "--image", "x", "--default-key", "encrypt", "v"}, 1, ""},
      {"an unknown command", {"bogus"}, 2, ""},
      {"write-dir without pairs", {"write-dir", "/tmp"}, 2, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.comment);
    std::vector<std::string> argv = {kQelsecret};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_command(argv);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.out);
    }
  }

  // Names become file names that decode back to them; none is hidden or
  // taken for the ready flag, and the flag comes last.
  TempDir out;
  RunResult w = run_command({kQelsecret, "--ready", "write-dir", out.path(), "a/b=1", ".hidden=2",
                             "db.user=3", "sp ace%=4", "..=5"});
  ASSERT_EQ(w.status, 0) << w.err;
  struct File {
    const char* name;
    const char* content;
  } kFiles[] = {{"a%2fb", "1"}, {"%2ehidden", "2"}, {"db.user", "3"}, {"sp%20ace%25", "4"},
                {"%2e.", "5"}, {".secrets_ready_flag", ""}};
  for (const File& f : kFiles) {
    SCOPED_TRACE(f.name);
    struct stat st;
    ASSERT_EQ(lstat((out.path() + "/" + f.name).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(out.path() + "/" + f.name), f.content);
  }
  // ... and nothing else is left there (no temporary file).
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(out.path())) ++entries;
  EXPECT_EQ(entries, std::size(kFiles));
}

}  // namespace
}  // namespace qeltest
