#include "tools/qelrun/serverless.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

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

bool mount_private_tmp(const WorkDir& wd, const std::vector<std::string>& keep) {
  // Only the first name under /tmp matters: binding it keeps the whole tree
  // below visible. The work directory itself stays private. The host
  // directories are held open across the mount, which hides their names.
  std::vector<std::pair<std::string, int>> held;
  for (const auto& path : keep) {
    if (path.rfind("/tmp/", 0) != 0) continue;
    const size_t end = path.find('/', 5);
    const std::string name = path.substr(5, end == std::string::npos ? std::string::npos : end - 5);
    if (name.empty() || name == "." || name == ".." || wd.root.rfind("/tmp/" + name, 0) == 0) continue;
    bool seen = false;
    for (const auto& h : held) seen = seen || h.first == name;
    if (seen) continue;
    int fd = open(("/tmp/" + name).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) held.emplace_back(name, fd);
  }
  const bool mounted = mount(private_tmp(wd).c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr) == 0;
  bool ok = mounted;
  if (!mounted) fprintf(stderr, "qelrun: cannot mount a private /tmp: %s\n", strerror(errno));
  // Mounted below the private /tmp, the binds go away with it when it is
  // unmounted, before the work directory is removed: the removal never
  // reaches through a bind into the host's files.
  for (const auto& [name, fd] : held) {
    const std::string to = "/tmp/" + name, from = "/proc/self/fd/" + std::to_string(fd);
    if (ok && (mkdir(to.c_str(), 0755) != 0 ||
               mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)) {
      fprintf(stderr, "qelrun: cannot keep /tmp/%s visible in the private /tmp: %s\n", name.c_str(),
              strerror(errno));
      ok = false;
    }
    close(fd);
  }
  if (mounted && !ok) unmount_private_tmp();
  return ok;
}

void unmount_private_tmp() { umount2("/tmp", MNT_DETACH); }

}  // namespace qelrun
