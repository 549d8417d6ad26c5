// Shared pieces of the file enforcement end-to-end tests.
#include "e2e/file_support.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace qeltest {

// Builds a scratch tree of files and a separate runtime directory whose policy names those files
// by absolute path, then runs commands against both. The tree is laid out first, and each run
// hands the policy directory to run_qelrun; tests compare files before and after through
// file_state.
FileWorkload::FileWorkload(bool with_policy) {
  reset();
  // Without a policy, files.json is still written below, but cont.info has no rt_policies entry
  // naming it.
  policy_.write("cont/cont.info", with_policy ? "contname=files\nrt_policies='files'\n" : "contname=files\n");
  policy_.write("mode/mode.dat", mode_record());
  const std::string d = dir();
  policy_.write("rtpol/files.json",
                "{\"name\": \"files\", \"enforce\": true,\n"
                " \"block_files\": [\"" + d + "/blocked.txt\", \"" + d + "/app/secret.py@webpkg\"],\n"
                " \"readonly_files\": [\"" + d + "/ro/\"],\n"
                " \"exceptional_readonly_files\": [\"" + d + "/ro/exempt.txt\"],\n"
                " \"monitored_files\": [\"" + d + "/mon.txt\"],\n"
                " \"monitored_files_read\": true, \"monitored_files_modify\": true,\n"
                " \"monitored_files_attributes\": true, \"monitored_files_create\": true,\n"
                " \"monitored_files_delete\": true}\n");
}

void FileWorkload::reset() const {
  std::string d = dir();
  // Deletes only the contents, so the directory path written into the policy stays valid. The
  // explicit chmod makes the modes independent of the umask.
  run_command({"/bin/sh", "-c",
               "cd '" + d + "' && find . -mindepth 1 -delete && mkdir -p ro app app/__pycache__ && "
               "echo secret > blocked.txt && echo ro > ro/f && echo ex > ro/exempt.txt && "
               "echo m > mon.txt && echo free > free.txt && echo src > app/secret.py && "
               "echo pyc > app/__pycache__/secret.cpython-311.pyc && chmod 644 blocked.txt ro/f"});
}

QelrunResult FileWorkload::run(const std::vector<std::string>& command, const std::vector<std::string>& env) const {
  QelrunOptions o;
  o.policy_dir = policy_.path();
  o.env = env;
  return run_qelrun(command, o);
}

std::vector<std::string> events_with(const QelrunResult& r, const std::vector<Member>& members) {
  return lines_with(r.events, members);
}

std::string file_state(const std::string& path) {
  struct stat st;
  // Any lstat failure reads as missing, not just an absent file.
  if (lstat(path.c_str(), &st) != 0) return "<missing>";
  char head[64];
  snprintf(head, sizeof head, "mode=%o links=%lu size=%lld|", st.st_mode & 07777,
           static_cast<unsigned long>(st.st_nlink), static_cast<long long>(st.st_size));
  return head + read_file(path);
}

}  // namespace qeltest
