// Which read-only folders a learned policy proposes: the choices the
// end-to-end run of --learn cannot vary.
#include <gtest/gtest.h>

#include "tools/common/learn.h"

namespace {

std::string read_of(const std::string& path) {
  return R"(alert:{"action":"open read","resource":"file:)" + path + R"(","allow":3,"reason":80,"control":37})";
}
std::string write_of(const std::string& action, const std::string& path) {
  return R"(alert:{"action":")" + action + R"(","resource":"file:)" + path + R"(","allow":3})";
}
std::string exec_of(const std::string& path) {
  return R"(profile:rec:{"time":1, "id":"p", "container":"c", "resource":")" + path + R"(", "mode":"x"})";
}

TEST(LearnPolicy, ReadOnlyCandidates) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::vector<std::string> dirs;
  } kCases[] = {
      {"a folder only read", {read_of("/etc/hostname"), read_of("/etc/hosts")}, {"/etc/"}},
      // A write anywhere below a folder keeps it, and its parents, writable.
      {"written below", {read_of("/srv/app/conf"), write_of("open write", "/srv/app/cache/x")}, {}},
      {"created in it", {read_of("/srv/a"), write_of("create", "/srv/b")}, {}},
      {"removed in it", {read_of("/srv/a"), write_of("delete", "/srv/b")}, {}},
      // The C library's variants of a read are reads.
      {"open64 read", {R"(alert:{"action":"open64 read","resource":"file:/opt/x/y"})"}, {"/opt/x/"}},
      // One rule for a tree.
      {"nested folders", {read_of("/usr/share/a"), read_of("/usr/share/zoneinfo/UTC")}, {"/usr/share/"}},
      // Folders whose content belongs to the moment, and the root itself.
      {"volatile", {read_of("/proc/self/status"), read_of("/tmp/x"), read_of("/dev/null"), read_of("/etc")}, {}},
      // A sibling that shares a prefix is not below.
      {"prefix sibling", {read_of("/data/a"), write_of("open write", "/data2/b")}, {"/data/"}},
      // JSON lines of --events count as the lines they stand for.
      {"json lines", {R"({"kind":"alert","action":"open read","resource":"file:/etc/passwd"})"}, {"/etc/"}},
      {"other messages", {"report:state:{}", "restricted_network:10.0.0.1", "alert:not json"}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qeltools::learn_policy(c.lines, {}, "p").readonly_dirs, c.dirs);
  }
}

TEST(LearnPolicy, ExecutablesAndDocument) {
  qeltools::LearnedPolicy p = qeltools::learn_policy(
      {exec_of("/usr/bin/ls"), exec_of("/usr/bin/cat"), exec_of("/usr/bin/ls"),
       // Records of other modes, and names that are not absolute, are not programs.
       R"(profile:rec:{"resource":"/etc/passwd","mode":"r"})", exec_of("relative"),
       R"(alert:{"action":"exec","resource":"file:/usr/bin/id","allow":2})"},
      {"/usr/bin/dash"}, "learned");
  EXPECT_EQ(p.executables, (std::vector<std::string>{"/usr/bin/cat", "/usr/bin/dash", "/usr/bin/id", "/usr/bin/ls"}));
  EXPECT_NE(p.json.find("\"name\":\t\"learned\""), std::string::npos) << p.json;
  EXPECT_EQ(p.json.find("readonly_files"), std::string::npos) << "no empty list: " << p.json;
}

}  // namespace
