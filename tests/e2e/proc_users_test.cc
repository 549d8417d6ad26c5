// The image profile's allowed users, judged when a program starts.
#include <stdint.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/exec_support.h"

namespace qeltest {
namespace {


// A runtime directory holding only the image profile and the mode record.
class ProfileRuntime {
 public:
  ProfileRuntime(const std::string& uids, bool enforce) {
    dir_.write("cont/cont.info", "contname=qeltest\ncontid=qel-users-test\n");
    dir_.write("cont/policy.dat", minimal_image_profile("users-profile", uids));
    dir_.write("mode/mode.dat", mode_record(enforce));
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

TEST(ProcUsers, OnlyListedUsersMayRun) {
  ASSERT_EQ(geteuid(), 0u) << "the cases switch users";
  // The program starts under the given user, the library loaded only into it.
  auto as_user = [](int uid) {
    return std::vector<std::string>{"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                    "--regid=" + std::to_string(uid), "--clear-groups",
                                    "/usr/bin/env", preload_entry(),
                                    "/usr/bin/id", "-u"};
  };
  struct Case {
    const char* name;
    std::string uids;
    bool enforce;
    int uid;
    int status;
    std::string out;
  } kCases[] = {
      // A listed user runs.
      {"listed", " 1000 ", true, 1000, 0, "1000\n"},
      // Another user is stopped before main in enforce mode...
      {"not listed", " 1000 ", true, 1001, 1, ""},
      // ...and runs with a warning in audit-only mode.
      {"not listed, audit only", " 1000 ", false, 1001, 0, "1001\n"},
      // Root is not listed either; the root id in the list admits everyone.
      {"root not listed", " 1000 ", true, 0, 1, ""},
      {"root id listed", " 0 1000 ", true, 4242, 0, "4242\n"},
      // A six-digit id is matched whole: the listed 1234567 is another user.
      {"prefix of a listed id", " 1234567 ", true, 123456, 1, ""},
      {"six-digit id listed", " 123456 ", true, 123456, 0, "123456\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProfileRuntime rt(c.uids, c.enforce);
    QelrunOptions o;
    o.policy_dir = rt.path();
    o.library = false;
    QelrunResult r = run_qelrun(as_user(c.uid), o);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    if (c.status == 1) {
      EXPECT_EQ(r.err, "Permission denied\n");
    }
  }
}

}  // namespace
}  // namespace qeltest
