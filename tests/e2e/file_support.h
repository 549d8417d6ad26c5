// Shared pieces of the file enforcement end-to-end tests: a workload with a
// runtime policy of blocked, read-only and monitored files, and the
// single-operation test program.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/event_members.h"
#include "e2e/runner.h"

namespace qeltest {

inline constexpr const char* kFileOps = QEL_BUILD_DIR "/bin/qeltest_file_ops";

// A fresh set of files and the policy that protects them:
//   B   blocked file              D/blocked.txt
//   PY  blocked Python source     D/app/secret.py (package "webpkg")
//   R   read-only directory       D/ro (rule "D/ro/"), with R/f and R/exempt.txt
//   M   monitored file            D/mon.txt (all five monitoring kinds)
//   F   unprotected file          D/free.txt
class FileWorkload {
 public:
  explicit FileWorkload(bool with_policy = true);
  const std::string& dir() const { return files_.path(); }
  std::string path(const std::string& rel) const { return files_.path() + "/" + rel; }
  std::string blocked() const { return path("blocked.txt"); }
  std::string ro_dir() const { return path("ro"); }
  std::string monitored() const { return path("mon.txt"); }
  std::string free_file() const { return path("free.txt"); }
  const std::string& policy_dir() const { return policy_.path(); }
  // Puts every file back as it was at the start.
  void reset() const;
  QelrunResult run(const std::vector<std::string>& command, const std::vector<std::string>& env = {}) const;

 private:
  TempDir files_;
  TempDir policy_;
};

// The lines of the agent that are events with every one of the members.
std::vector<std::string> events_with(const QelrunResult& r, const std::vector<Member>& members);

// Content, mode and link count of a file ("<missing>" when it is gone).
std::string file_state(const std::string& path);

}  // namespace qeltest
