/*
 * Holds the policy keys in one constant table and answers questions about it: the whole list, an
 * exact lookup, a kind in words, and the closest key to a misspelt one. The lookups scan the table
 * from the top, and the suggestion measures the edit distance to each entry, so a key added to the
 * table is found and suggested without further changes. Pointers handed out refer to the table
 * itself and stay valid while the program runs.
 */
#include "tools/common/policy_keys.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace qeltools {
namespace {

using K = KeyKind;

// The columns follow PolicyKey: name, kind, needed switch, boxwarden, default, meaning. The order
// of the rows is the order callers list them in, and it also settles ties in nearest_policy_key(),
// where the earlier row wins. A name in the third column must be spelled like the key it refers
// to.
constexpr PolicyKey kKeys[] = {
    {"name", K::kName, nullptr, false, "required", "the policy's name, reported as \"rule\" in events"},
    {"type", K::kText, nullptr, false, "\"runtime.policy\"", "the policy's type, reported as \"policytype\""},
    {"disabled", K::kSwitch, nullptr, false, "false", "true: the policy takes no part in decisions"},
    {"enforce", K::kSwitch, nullptr, false, "not set (enforce)",
     "false: this policy only warns, even when the mode file enforces"},
    {"enforce_profile", K::kSwitch, nullptr, false, "not set", "the same as enforce; enforce wins when both are given"},
    {"block_executables", K::kExecPaths, nullptr, false, "none", "programs that may not run"},
    {"allow_executables", K::kExecPaths, nullptr, false, "none (no allow list)",
     "when given, only these programs may run"},
    {"allow_root_executables", K::kExecPaths, nullptr, false, "none",
     "with separate_executables: the programs root may run"},
    {"separate_executables", K::kSwitch, nullptr, false, "false",
     "root is judged by allow_root_executables instead of allow_executables"},
    {"readonly_files", K::kPaths, nullptr, false, "none", "files and directories that may be read but not changed"},
    {"exceptional_readonly_files", K::kPaths, nullptr, false, "none", "exceptions to readonly_files"},
    {"readonly_files_users", K::kStrings, nullptr, false, "everyone", "users the read-only rules apply to"},
    {"exceptional_readonly_files_users", K::kStrings, nullptr, false, "none", "users exempt from the read-only rules"},
    {"readonly_files_processes", K::kStrings, nullptr, false, "every process",
     "processes the read-only rules apply to"},
    {"exceptional_readonly_files_processes", K::kStrings, nullptr, false, "none",
     "processes exempt from the read-only rules"},
    {"block_files", K::kBlockFiles, nullptr, false, "none",
     "files that may not be opened or run; FILE@PACKAGE names the package in events"},
    {"exceptional_block_files", K::kBlockFiles, nullptr, false, "none", "exceptions to block_files"},
    {"block_files_users", K::kStrings, nullptr, false, "everyone", "users the block-file rules apply to"},
    {"exceptional_block_files_users", K::kStrings, nullptr, false, "none", "users exempt from block_files"},
    {"block_files_processes", K::kStrings, nullptr, false, "every process", "processes the block-file rules apply to"},
    {"exceptional_block_files_processes", K::kStrings, nullptr, false, "none", "processes exempt from block_files"},
    {"monitored_files", K::kPaths, nullptr, false, "none", "files whose use is reported (never refused)"},
    {"monitored_files_read", K::kTrueOnly, "monitored_files", false, "false", "report reads of monitored files"},
    {"monitored_files_modify", K::kTrueOnly, "monitored_files", false, "false", "report changes of monitored files"},
    {"monitored_files_attributes", K::kTrueOnly, "monitored_files", false, "false",
     "report attribute changes of monitored files"},
    {"monitored_files_create", K::kTrueOnly, "monitored_files", false, "false", "report creation of monitored files"},
    {"monitored_files_delete", K::kTrueOnly, "monitored_files", false, "false", "report removal of monitored files"},
    {"exceptional_monitored_files", K::kPaths, nullptr, false, "none", "exceptions to monitored_files"},
    {"monitored_files_users", K::kStrings, nullptr, false, "everyone", "users whose use of monitored files is reported"},
    {"exceptional_monitored_files_users", K::kStrings, nullptr, false, "none", "users not reported"},
    {"monitored_files_processes", K::kStrings, nullptr, false, "every process", "processes reported"},
    {"exceptional_monitored_files_processes", K::kStrings, nullptr, false, "none", "processes not reported"},
    {"max_processes", K::kCount, nullptr, false, "0 (no limit)", "most processes the workload may have"},
    {"block_root", K::kSwitch, nullptr, false, "false", "refuse programs started as root"},
    {"exec_lockdown", K::kSwitch, nullptr, false, "false",
     "drift prevention: refuse programs added or changed after the container was created"},
    {"exec_lockdown_white_list", K::kStrings, "exec_lockdown", false, "none", "programs exempt from drift prevention"},
    {"block_reverse_shell", K::kSwitch, nullptr, false, "false", "refuse a shell whose streams are a network socket"},
    {"reverse_shell_proc_white_list", K::kStrings, "block_reverse_shell", false, "none",
     "programs exempt from reverse-shell detection"},
    {"reverse_shell_ip_white_list", K::kStrings, "block_reverse_shell", false, "none",
     "peer addresses exempt from reverse-shell detection"},
    {"block_fileless_exec", K::kSwitch, nullptr, false, "false", "refuse programs run from memory (memfd, /dev/shm)"},
    {"audit_all_processes", K::kSwitch, nullptr, false, "false", "report every program start"},
    {"audit_process_cmdline", K::kSwitch, nullptr, false, "false", "events carry the command line"},
    {"audit_systemtime_change", K::kSwitch, nullptr, false, "false", "report clock changes"},
    {"drop_capabilities", K::kStrings, nullptr, false, "none", "capabilities dropped at start-up (CAP_NET_RAW, ...)"},
    {"audit_all_network", K::kSwitch, nullptr, true, "false", "report every connection"},
    {"check_black_ip", K::kSwitch, nullptr, true, "false", "ask the agent whether a destination address is restricted"},
    {"check_black_dns", K::kSwitch, nullptr, true, "false", "ask the agent whether a destination name is restricted"},
    {"check_crypto_mining", K::kSwitch, nullptr, true, "false", "ask the agent about mining pools"},
    {"check_port_scan", K::kSwitch, nullptr, true, "false", "report port scans"},
    {"block_inbound_ports", K::kPorts, nullptr, true, "none", "ports that may not accept connections (\"22\", \"8000-8080\")"},
    {"block_outbound_ports", K::kPorts, nullptr, true, "none", "ports that may not be connected to"},
};

}  // namespace

// count is written without a test, so it must not be null.
const PolicyKey* policy_keys(size_t* count) {
  *count = std::size(kKeys);
  return kKeys;
}

const PolicyKey* find_policy_key(std::string_view name) {
  // The comparison is by content and case-sensitive. k has to be a reference: the address of a
  // copy would be dead once the loop moved on.
  for (const auto& k : kKeys)
    if (name == k.name) return &k;
  return nullptr;
}

const char* key_type_words(KeyKind kind) {
  // There is no default case, so a compiler with switch warnings on points out a new kind that has
  // no words here; the "?" below is for values outside the enumeration.
  switch (kind) {
    case K::kName:
    case K::kText:
      return "text";
    case K::kSwitch:
      return "switch (true/false)";
    case K::kTrueOnly:
      return "true";
    case K::kCount:
      return "number";
    case K::kStrings:
      return "list of texts";
    case K::kExecPaths:
      return "list of paths[@SHA256:digest]";
    case K::kPaths:
      return "list of paths";
    case K::kPorts:
      return "list of ports";
    case K::kBlockFiles:
      return "list of path[@package]";
  }
  return "?";
}

// Row i holds the distances from the first i characters of a to each prefix of b. A swap of
// neighbours costs 1, but no stretch is edited twice, so "ca" to "abc" is 3 and not 2. Time grows
// with the product of the lengths, while memory is three rows the length of b.
size_t edit_distance(std::string_view a, std::string_view b) {
  // Optimal string alignment distance over three rows.
  std::vector<size_t> prev2(b.size() + 1), prev(b.size() + 1), cur(b.size() + 1);
  // Row 0: making j characters out of nothing takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Column 0: reducing i characters to nothing takes i deletions.
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // In order: delete from a, insert from b, or keep or substitute the character.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      // For "nmae" against "name" at i = 3, j = 3, the crossed pairs match (a with a, m with m),
      // so the cell becomes prev2[1] + 1 = 0 + 1 = 1; substitutions alone would give 2. The tests
      // on i and j keep the indexes from going below zero and leave prev2 unread before it holds a
      // real row.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        cur[j] = std::min(cur[j], prev2[j - 2] + 1);
    }
    // The order of the two swaps matters: row i - 1 moves to prev2 first, then row i to prev. cur
    // is left with the oldest row, which the next round overwrites.
    prev2.swap(prev);
    prev.swap(cur);
  }
  // The last row was swapped into prev. With an empty a the loop never ran and this is row 0,
  // giving the length of b.
  return prev[b.size()];
}

std::string nearest_policy_key(std::string_view name) {
  const char* best = nullptr;
  size_t best_d = 0;
  for (const auto& k : kKeys) {
    size_t d = edit_distance(name, k.name);
    // Strictly less, so among equally near keys the first in the table is kept.
    if (best == nullptr || d < best_d) {
      best = k.name;
      best_d = d;
    }
  }
  // The limit is a third of the length, held between 1 and 3: "nmae" (4) allows 1, "colour" (6)
  // allows 2, "alow_executables" (16) would allow 5 but gets 3. The lower bound lets a short name
  // have one typo; an empty name still finds nothing, since each key is longer than 1.
  size_t limit = std::min<size_t>(3, std::max<size_t>(1, name.size() / 3));
  return best != nullptr && best_d <= limit ? best : "";
}

}  // namespace qeltools
