/*
 * Builds and removes the private surroundings of one run. The caller enters the mount namespace
 * first, since the mounts made afterwards would otherwise land on the host; the network namespace
 * is optional and comes second. make_work_dir then creates a temporary tree, mount_runtime binds
 * its runtime part at kRuntimeMount, and apply_binds adds the user's mounts on top. WorkDir
 * carries the paths from one step to the next and finally to remove_work_dir. Steps that can fail
 * print the reason and return false, leaving the cleanup to the caller.
 */
#include "tools/qelrun/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tools/qelrun/options.h"

namespace fs = std::filesystem;

namespace qelrun {
namespace {

// The text goes out in a single write, because the kernel takes an id map in one write only; a
// short write counts as failure.
bool write_proc_file(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Becomes root of a new user namespace (mapping only the caller's ids) with a
// new mount namespace.
bool enter_user_ns() {
  // Read before unshare: in the new user namespace these calls give the overflow ids until the
  // maps are written.
  uid_t uid = getuid();
  gid_t gid = getgid();
  // With both flags in one call the kernel creates the user namespace first, so it owns the mount
  // namespace and an ordinary user may mount there.
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    fprintf(stderr,
            "qelrun: cannot create a private mount namespace: not root, and user namespaces "
            "are not allowed here (%s); run qelrun as root\n",
            strerror(errno));
    return false;
  }
  // The order matters: an unprivileged process may write gid_map only after setgroups is set to
  // "deny". For uid 1000 the map reads "0 1000 1": one id, 0 inside, standing for 1000 outside.
  if (!write_proc_file("/proc/self/setgroups", "deny") ||
      !write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
      !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n")) {
    fprintf(stderr, "qelrun: cannot map the user into the new user namespace: %s\n",
            strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

// Root needs only the mount namespace; others gain the right to mount from a new user namespace.
// That same right is what enter_private_net_ns needs, so this has to run before it. Processes
// forked later inherit the result.
bool enter_private_mount_ns() {
  if (geteuid() == 0) {
    if (unshare(CLONE_NEWNS) != 0) {
      fprintf(stderr, "qelrun: unshare(CLONE_NEWNS): %s\n", strerror(errno));
      return false;
    }
  } else if (!enter_user_ns()) {
    return false;
  }
  // A new mount namespace keeps the propagation of the old one, so under a shared "/" later mounts
  // would show up on the host. The recursive flag covers the mounts below it too.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    fprintf(stderr, "qelrun: cannot make the mounts private: %s\n", strerror(errno));
    return false;
  }
  return true;
}

bool enter_private_net_ns() {
  if (unshare(CLONE_NEWNET) != 0) {
    fprintf(stderr, "qelrun: cannot create a private network namespace: %s\n", strerror(errno));
    return false;
  }
  // Serves only as a handle for the ioctl calls. It is opened after unshare because a socket
  // belongs to the namespace it was created in.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct ifreq ifr = {};
  snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
  // Reads the current flags first, so that the write below adds IFF_UP and keeps the others.
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (!ok) fprintf(stderr, "qelrun: cannot bring the loopback interface up: %s\n", strerror(errno));
  if (fd >= 0) close(fd);
  return ok;
}

bool make_work_dir(const std::string& policy_dir, WorkDir* out) {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so tmpl holds the real
  // name afterwards.
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/qelrun.XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    fprintf(stderr, "qelrun: cannot create a directory like %s: %s\n", tmpl.c_str(),
            strerror(errno));
    return false;
  }
  // Set as soon as the directory exists, so that the caller can remove it after a failure further
  // down. If mkdtemp failed, root stays empty and nothing is deleted.
  out->root = tmpl;
  out->runtime = out->root + "/runtime";
  out->events_log = out->root + "/events.log";
  // The workload may run under other users; they must read the runtime files.
  chmod(out->root.c_str(), 0755);
  std::error_code ec;
  if (!policy_dir.empty()) {
    if (!fs::is_directory(policy_dir, ec)) {
      fprintf(stderr, "qelrun: policy directory %s is not a directory\n", policy_dir.c_str());
      return false;
    }
    // Creates the runtime directory itself, which is why only the other branch calls mkdir.
    // Symbolic links are copied as links, so a relative one resolves within the copy.
    fs::copy(policy_dir, out->runtime, fs::copy_options::recursive | fs::copy_options::copy_symlinks,
             ec);
    if (ec) {
      fprintf(stderr, "qelrun: cannot copy %s: %s\n", policy_dir.c_str(), ec.message().c_str());
      return false;
    }
  } else if (mkdir(out->runtime.c_str(), 0755) != 0) {
    fprintf(stderr, "qelrun: mkdir %s: %s\n", out->runtime.c_str(), strerror(errno));
    return false;
  }
  // Sets the mode outright, since mkdir is subject to the umask: under 077 it would have made
  // 0700.
  chmod(out->runtime.c_str(), 0755);
  std::string mendrel = out->runtime + "/mendrel";
  // An existing directory is fine, because the copied policy may have brought one.
  if (mkdir(mendrel.c_str(), 0755) != 0 && errno != EEXIST) {
    fprintf(stderr, "qelrun: mkdir %s: %s\n", mendrel.c_str(), strerror(errno));
    return false;
  }
  return true;
}

bool mount_runtime(const WorkDir& wd) {
  struct stat st;
  // Checked before mkdir, as afterwards the directory exists either way and the notice below could
  // not tell.
  bool missing = stat(kRuntimeMount, &st) != 0 && errno == ENOENT;
  if (mkdir(kRuntimeMount, 0755) != 0 && errno != EEXIST) {
    fprintf(stderr,
            "qelrun: the mount point %s is missing and cannot be created (%s); "
            "create it once as root: mkdir %s\n",
            kRuntimeMount, strerror(errno), kRuntimeMount);
    return false;
  }
  // The one directory qelrun may make on the host: said, never silent.
  if (missing) fprintf(stderr, "qelrun: created the mount point %s on the host (empty; it stays)\n", kRuntimeMount);
  // A bind shares the files instead of copying them, so a change made under wd.runtime shows at
  // the mount point and the other way round.
  if (mount(wd.runtime.c_str(), kRuntimeMount, nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    fprintf(stderr, "qelrun: cannot mount %s at %s: %s\n", wd.runtime.c_str(), kRuntimeMount,
            strerror(errno));
    return false;
  }
  return true;
}

// Runs after mount_runtime, so a bind may also cover a path inside the runtime directory. A later
// bind sees the earlier ones. On failure those already made stay until the namespace ends.
bool apply_binds(const std::vector<Bind>& binds) {
  for (const Bind& b : binds) {
    struct stat st;
    // Both ends are tested first because mount reports a missing source and a missing destination
    // with the same error.
    if (stat(b.src.c_str(), &st) != 0) {
      fprintf(stderr, "qelrun: bind source %s: %s\n", b.src.c_str(), strerror(errno));
      return false;
    }
    if (stat(b.dst.c_str(), &st) != 0) {
      fprintf(stderr, "qelrun: bind destination %s: %s (it must exist; qelrun creates nothing on the host)\n",
              b.dst.c_str(), strerror(errno));
      return false;
    }
    if (mount(b.src.c_str(), b.dst.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
      fprintf(stderr, "qelrun: cannot bind %s to %s: %s\n", b.src.c_str(), b.dst.c_str(), strerror(errno));
      return false;
    }
    // A bind mount takes the read-only flag only when remounted.
    if (b.read_only &&
        mount(nullptr, b.dst.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_REC, nullptr) != 0) {
      fprintf(stderr, "qelrun: cannot make %s read-only: %s\n", b.dst.c_str(), strerror(errno));
      return false;
    }
  }
  return true;
}

// Also called after make_work_dir failed, when nothing is mounted yet, so the unmount result is
// ignored. MNT_DETACH lets it succeed while a process still uses the mount. Deletion errors end up
// in ec and do not change the exit status.
void remove_work_dir(const WorkDir& wd) {
  umount2(kRuntimeMount, MNT_DETACH);
  std::error_code ec;
  if (!wd.root.empty()) fs::remove_all(wd.root, ec);
}

}  // namespace qelrun
