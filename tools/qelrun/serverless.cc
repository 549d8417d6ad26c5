#include "tools/qelrun/serverless.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace qelrun {
namespace {

std::string private_tmp(const WorkDir& wd) { return wd.root + "/tmp"; }

bool copy_file_to(const std::string& from, const std::string& to, fs::perms perms) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::permissions(to, perms, ec);
  if (ec) fprintf(stderr, "qelrun: cannot copy %s to %s: %s\n", from.c_str(), to.c_str(), ec.message().c_str());
  return !ec;
}

}  // namespace

bool prepare_function(const std::string& policy_dir, const std::string& library, const std::string& tool_dir,
                      const WorkDir& wd) {
  const std::string tmp = private_tmp(wd);
  // The function directory's path as the command sees it, under the real one.
  const std::string fn = tmp + (kFunctionDir + strlen("/tmp"));
  std::error_code ec;
  fs::create_directories(fn, ec);
  if (!ec) fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit, ec);
  if (ec) {
    fprintf(stderr, "qelrun: cannot create %s: %s\n", fn.c_str(), ec.message().c_str());
    return false;
  }
  if (!policy_dir.empty()) {
    fs::copy(policy_dir, fn, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
      fprintf(stderr, "qelrun: cannot copy %s: %s\n", policy_dir.c_str(), ec.message().c_str());
      return false;
    }
  }
  const fs::perms lib = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec;
  return copy_file_to(library, fn + "/qellib.so", lib) &&
         copy_file_to(tool_dir + "/../lib/lambdahooks.so", fn + "/lambdahooks.so", lib) &&
         copy_file_to(tool_dir + "/qelfnaudit", fn + "/audit", lib);
}

bool mount_private_tmp(const WorkDir& wd) {
  if (mount(private_tmp(wd).c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    fprintf(stderr, "qelrun: cannot mount a private /tmp: %s\n", strerror(errno));
    return false;
  }
  return true;
}

void unmount_private_tmp() { umount2("/tmp", MNT_DETACH); }

}  // namespace qelrun
