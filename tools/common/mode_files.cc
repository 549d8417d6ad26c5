/*
 * Creates and updates the two mode files of a runtime directory. An update first reads the old
 * record, then lays the new switches over its bytes, so settings it does not manage survive, and
 * finally replaces the files one after the other through temporary files.
 */
#include "tools/common/mode_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qeltools {
namespace {

// The temporary file sits beside the target, so the rename stays within one file system; O_TRUNC
// clears a leftover from an earlier run.
bool write_whole(const std::string& path, const void* data, size_t size) {
  std::string tmp = path + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    fprintf(stderr, "cannot write %s: %s\n", tmp.c_str(), strerror(errno));
    return false;
  }
  bool ok = write(fd, data, size) == static_cast<ssize_t>(size);
  // close() comes first in the condition so that the descriptor is closed even after a failed or
  // short write.
  ok = close(fd) == 0 && ok;
  // Renamed into place, so the library never reads half a record.
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    fprintf(stderr, "cannot write %s: %s\n", path.c_str(), strerror(errno));
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::string mode_record_bytes(const ModeRecord& m, const unsigned char* base) {
  std::string rec(qel::kModeRecordSize, '\0');
  if (base != nullptr) rec.assign(reinterpret_cast<const char*>(base), qel::kModeRecordSize);
  rec[qel::kModeEnforce] = static_cast<char>(m.enforce);
  rec[qel::kModeForceAuditCmdline] = static_cast<char>(m.force_cmdline);
  rec[qel::kModeForceAuditAll] = static_cast<char>(m.force_all);
  rec[qel::kModeRuntimeProtection] = static_cast<char>(m.runtime_protection);
  return rec;
}

bool read_mode_record(const std::string& dir, unsigned char rec[qel::kModeRecordSize]) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, which the
  // regular-file test then rejects.
  int fd = open((dir + "/mode/mode.dat").c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == qel::kModeRecordSize &&
            read(fd, rec, qel::kModeRecordSize) == qel::kModeRecordSize;
  close(fd);
  return ok;
}

bool write_mode_files(const std::string& dir, Mode mode, bool announce) {
  std::string mode_dir = dir + "/mode";
  if (mkdir(mode_dir.c_str(), 0755) == 0) {
    if (announce) fprintf(stderr, "created %s\n", mode_dir.c_str());
  } else if (errno != EEXIST) {
    fprintf(stderr, "cannot create %s: %s\n", mode_dir.c_str(), strerror(errno));
    return false;
  }
  unsigned char old[qel::kModeRecordSize] = {};
  // A failed read may have filled part of old, so it is cleared again before its bytes are used.
  if (!read_mode_record(dir, old)) memset(old, 0, sizeof old);
  // The forced audits of an existing record are kept.
  ModeRecord m;
  // kEnforce gives enforce 1 and protection 1, kAudit 0 and 1, kProtectionOff 0 and 0.
  m.enforce = mode == Mode::kEnforce ? 1 : 0;
  m.force_cmdline = old[qel::kModeForceAuditCmdline];
  m.force_all = old[qel::kModeForceAuditAll];
  m.runtime_protection = mode == Mode::kProtectionOff ? 0 : 1;
  std::string rec = mode_record_bytes(m, old);
  char bw = mode == Mode::kEnforce ? '1' : '0';
  // mode_bw.txt is written only once mode.dat is in place; if the second write fails, the new
  // mode.dat stays.
  return write_whole(mode_dir + "/mode.dat", rec.data(), rec.size()) &&
         write_whole(mode_dir + "/mode_bw.txt", &bw, 1);
}

}  // namespace qeltools
