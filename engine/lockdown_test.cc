// Drift prevention of one policy on real files: white list, target mounts,
// the creation time and its failure cases.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "core/context.h"
#include "policy/model.h"
#include "qellib/engine.h"
#include "support/test_util.h"

namespace qel {
namespace {

// Sets the container's creation time and target mounts for the scope.
class ContainerTimes {
 public:
  ContainerTimes(const char* created, const char* mounts) {
    g_ctx.cont_create_time = created != nullptr ? strdup(created) : nullptr;
    g_ctx.target_mounts = mounts != nullptr ? strdup(mounts) : nullptr;
  }
  ~ContainerTimes() {
    free(g_ctx.cont_create_time);
    free(g_ctx.target_mounts);
    g_ctx.cont_create_time = nullptr;
    g_ctx.target_mounts = nullptr;
  }
};

TEST(LockdownPolicy, JudgesFilesAgainstTheCreationTime) {
  qeltest::TempDir dir;
  const std::string file = dir.write("bin/new-prog", "#!/bin/sh\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  const long changed = static_cast<long>(st.st_ctim.tv_sec);
  const std::string before = std::to_string(changed - 10) + ".000001";
  const std::string after = std::to_string(changed + 10) + ".000001";
  const std::string same_no_usec = std::to_string(changed);

  char entry[] = "white-prog";  // a bare entry names the last component
  char* items[] = {entry};
  qellib_policy p{};
  p.enabled = 1;
  p.mode = 1;
  p.exec_lockdown = 1;
  p.exec_lockdown_white_list = {1, items};
  const std::string white = dir.write("bin/white-prog", "x");

  struct Case {
    const char* name;
    std::string created;
    std::string mounts;
    std::string path;
    uint8_t mode;
    int want;
  } kCases[] = {
      // Changed after the container was created: blocked (warned in audit mode).
      {"newer", before, "", file, 1, 2},
      {"newer audit only", before, "", file, 0, 3},
      // Older than the creation: runs.
      {"older", after, "", file, 1, 1},
      // The white list lets a newer file run.
      {"white-listed", before, "", white, 1, 1},
      // A file under a target mount is blocked whatever its times.
      {"target mount", after, "/nowhere," + dir.path(), file, 1, 2},
      // Fail open: creation time that reads as 0, same second without
      // microseconds, a file that cannot be read.
      {"invalid creation time", "junk", "", file, 1, 1},
      {"same second, no microseconds", same_no_usec, "", file, 1, 1},
      {"missing file", before, "", dir.path() + "/absent", 1, 1},
      // The link text of a descriptor whose file has no name: newer.
      {"deleted file", after, "", dir.path() + "/gone (deleted)", 1, 2},
      {"memory file", after, "", "/memfd:payload (deleted)", 0, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ContainerTimes times(c.created.c_str(), c.mounts.empty() ? nullptr : c.mounts.c_str());
    p.mode = c.mode;
    EXPECT_EQ(qellib_check_exec_lockdown_policy(&p, c.path.c_str()), c.want);
  }
  // Unknown creation time or a policy without drift prevention: runs.
  ContainerTimes none(nullptr, nullptr);
  EXPECT_EQ(qellib_check_exec_lockdown_policy(&p, file.c_str()), 1);
  ContainerTimes set(before.c_str(), nullptr);
  p.exec_lockdown = 0;
  EXPECT_EQ(qellib_check_exec_lockdown_policy(&p, file.c_str()), 1);
}

}  // namespace
}  // namespace qel
