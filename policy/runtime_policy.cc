// Runtime policies: JSON documents named by the container information, each
// turned into one policy record of type 3.
#include <cjson/cJSON.h>
#include <ctype.h>

#include "cache/internal.h"
#include "core/identity.h"
#include "core/internal.h"
#include "core/byte_scan.h"
#include "core/native.h"
#include "core/spare.h"
#include "policy/internal.h"

namespace qel {
namespace {

// First member whose key matches without regard to case, or null.
const cJSON* member(const cJSON* doc, const char* key) { return cJSON_GetObjectItem(doc, key); }

// cJSON_IsString(item) && a non-empty text, without the call: the loops
// below ask it of every member of every list.
bool is_nonempty_string(const cJSON* item) {
  return item != nullptr && (item->type & 0xFF) == cJSON_String && item->valuestring != nullptr &&
         item->valuestring[0] != '\0';
}

// Reads a switch: a boolean, or a text that is exactly "true"; any other type
// leaves the field as it is. True when the field was set.
template <typename T>
bool read_switch(const cJSON* doc, const char* key, T& field) {
  const cJSON* item = member(doc, key);
  if (cJSON_IsBool(item)) {
    field = cJSON_IsTrue(item) ? 1 : 0;
    return true;
  }
  if (cJSON_IsString(item) && item->valuestring != nullptr) {
    field = strcmp(item->valuestring, "true") == 0 ? 1 : 0;
    return true;
  }
  return false;
}

// Copies at most size-1 bytes of text into a fixed field (names are cut, not rejected).
void copy_cut(char* field, size_t size, const char* text) {
  size_t n = strnlen(text, size - 1);
  memcpy(field, text, n);
  field[n] = '\0';
}

// Number of members of an array member, 0 for anything else.
uint64_t array_count(const cJSON* doc, const char* key) {
  const cJSON* item = member(doc, key);
  if (!cJSON_IsArray(item)) return 0;
  uint64_t n = 0;
  for (const cJSON* c = item->child; c != nullptr; c = c->next) ++n;
  return n;
}

// True when the n bytes of text hold a wildcard ('*' or '?').
bool has_wildcard(const char* text, size_t n) { return find_either(text, n, '*', '?') < n; }

// The first "@SHA256:" in the n bytes of text, or null.
const char* digest_marker(const char* text, size_t n) {
  static constexpr char kMarker[] = "@SHA256:";
  constexpr size_t kLen = sizeof kMarker - 1;
  const char* end = text + n;
  for (const char* at = text; static_cast<size_t>(end - at) >= kLen;) {
    at = static_cast<const char*>(memchr(at, '@', static_cast<size_t>(end - at) - kLen + 1));
    if (at == nullptr) return nullptr;
    if (memcmp(at, kMarker, kLen) == 0) return at;
    ++at;
  }
  return nullptr;
}

char kind_of(const char* text, size_t n) {
  if (has_wildcard(text, n)) return '*';
  if (n > 0 && text[n - 1] == '/') return 'd';
  return 'f';
}

struct RuleList {
  const char* key;
  uint8_t mode;
  uint32_t qellib_policy::*count;
  uint32_t qellib_policy::*digests;  // null: the list carries no digests
  bool strip_star;                   // "dir/*" is the directory "dir/"
};

constexpr RuleList kHeadLists[] = {
    {"block_executables", QELLIB_RULE_BLOCK_EXEC, &qellib_policy::n_block_executables,
     &qellib_policy::n_executable_digests, false},
    {"allow_executables", QELLIB_RULE_ALLOW_EXEC, &qellib_policy::n_allow_executables,
     &qellib_policy::n_executable_digests, false},
    {"allow_root_executables", QELLIB_RULE_ALLOW_ROOT_EXEC, &qellib_policy::n_allow_root_executables,
     &qellib_policy::n_root_executable_digests, false},
    {"readonly_files", QELLIB_RULE_READONLY, &qellib_policy::n_readonly_files, nullptr, true},
    {"exceptional_readonly_files", QELLIB_RULE_EXC_READONLY,
     &qellib_policy::n_exceptional_readonly_files, nullptr, true},
};
constexpr RuleList kMonitoredList = {"monitored_files", QELLIB_RULE_MONITORED,
                                     &qellib_policy::n_monitored_files, nullptr, false};
constexpr RuleList kExcMonitoredList = {"exceptional_monitored_files", QELLIB_RULE_EXC_MONITORED,
                                        &qellib_policy::n_exceptional_monitored_files, nullptr, false};

// Room for the texts of a policy's rules, taken from the front: one
// allocation for all of them instead of one or two per rule.
struct TextBlock {
  char* next;
  char* end;

  // Room for n bytes, or null when the block is used up (or was never made).
  char* take(size_t n) {
    if (next == nullptr || static_cast<size_t>(end - next) < n) return nullptr;
    char* at = next;
    next += n;
    return at;
  }
};

// Adds the members of one path list to *members and the bytes their texts
// take in a text block to *bytes.
void measure_rule_list(const cJSON* doc, const RuleList& rl, uint64_t* members, uint64_t* bytes) {
  const cJSON* arr = member(doc, rl.key);
  if (!cJSON_IsArray(arr)) return;
  for (const cJSON* c = arr->child; c != nullptr; c = c->next) {
    ++*members;
    if (is_nonempty_string(c)) *bytes += strlen(c->valuestring) + 1;
  }
}

// Appends the members of one path list to the rule array (room for
// `capacity` rules), their texts in block (or, once it is used up, each
// allocated alone). A member whose copy cannot be made is skipped.
void read_rule_list(const cJSON* doc, const RuleList& rl, qellib_policy* p, uint32_t capacity, TextBlock* block) {
  const cJSON* arr = member(doc, rl.key);
  if (!cJSON_IsArray(arr) || arr->child == nullptr || p->rules == nullptr) return;
  static constexpr size_t kMarkerLen = sizeof "@SHA256:" - 1;
  for (const cJSON* c = arr->child; c != nullptr; c = c->next) {
    if (!is_nonempty_string(c)) continue;
    if (p->nrules >= capacity) break;
    const char* text = c->valuestring;
    const size_t whole = strlen(text);
    // The member's own text is looked at, not the copy: reading back bytes
    // just written, wider than they were written, waits for the writes.
    size_t len = whole;
    if (rl.strip_star && len > 1 && text[len - 2] == '/' && text[len - 1] == '*') --len;
    // The kind is judged on the member as written (less the directory star),
    // digest suffix included.
    char kind = kind_of(text, len);
    const char* marked = rl.digests != nullptr ? digest_marker(text, len) : nullptr;
    char* path = block->take(whole + 1);
    bool alone = path == nullptr;
    if (alone && (path = static_cast<char*>(malloc(whole + 1))) == nullptr) {
      qellib_debug("failed to allocate rule '%s'", text);
      continue;
    }
    memcpy(path, text, whole + 1);
    path[len] = '\0';
    char* digest = nullptr;
    if (marked != nullptr) {
      char* mark = path + (marked - text);
      // In the block the digest stays where it is, behind the cut path.
      digest = alone ? dup_text(mark + kMarkerLen) : mark + kMarkerLen;
      if (digest == nullptr) {
        free(path);
        continue;
      }
      *mark = '\0';
      ++(p->*rl.digests);
    }
    qellib_rule& r = p->rules[p->nrules++];
    r.size = 0;
    r.kind = kind;
    r.mode = rl.mode;
    r.type = 1;
    r.audit = 1;
    r.path = path;
    r.epath = nullptr;
    r.digest = digest;
    ++(p->*rl.count);
  }
}

// Fills one string list of the record with copies of the key's non-empty
// string members, as qellib_load_policy_string_list does, the texts in the
// item array's own allocation behind the pointers (a text that finds no room
// there is allocated alone).
void read_str_list(const cJSON* doc, const char* key, qellib_str_list& list) {
  const cJSON* arr = member(doc, key);
  if (!cJSON_IsArray(arr) || arr->child == nullptr) return;
  uint64_t n = 0, bytes = 0;
  for (const cJSON* c = arr->child; c != nullptr; c = c->next) {
    ++n;
    if (is_nonempty_string(c)) bytes += strlen(c->valuestring) + 1;
  }
  if (n > INT32_MAX) return;
  const uint64_t head = n * sizeof(char*);
  char* room = static_cast<char*>(spare_take(head + bytes));
  if (room == nullptr) {
    qellib_debug("failed to allocate the list '%s'", key);
    return;
  }
  auto** items = reinterpret_cast<char**>(room);
  memset(items, 0, head);
  TextBlock texts{room + head, room + head + bytes};
  int32_t stored = 0;
  for (const cJSON* c = arr->child; c != nullptr; c = c->next) {
    if (!is_nonempty_string(c)) continue;
    size_t len = strlen(c->valuestring);
    char* copy = texts.take(len + 1);
    if (copy == nullptr && (copy = static_cast<char*>(malloc(len + 1))) == nullptr) continue;
    memcpy(copy, c->valuestring, len + 1);
    items[stored++] = copy;
  }
  list.items = items;
  list.count = stored;
}

// Port rules of the boxwarden: inbound members first, then outbound ones.
void read_port_rules(const cJSON* doc, qellib_policy* p) {
  uint64_t n = array_count(doc, "block_inbound_ports") + array_count(doc, "block_outbound_ports");
  if (n == 0) return;
  p->port_rules = static_cast<qellib_net_rule*>(calloc(n, sizeof(qellib_net_rule)));
  if (p->port_rules == nullptr) {
    qellib_debug("failed to allocate %llu port rules", static_cast<unsigned long long>(n));
    return;
  }
  struct Dir {
    const char* key;
    uint8_t direction;
  } dirs[] = {{"block_inbound_ports", '0'}, {"block_outbound_ports", '1'}};
  for (const Dir& d : dirs) {
    const cJSON* arr = member(doc, d.key);
    if (!cJSON_IsArray(arr)) continue;
    for (const cJSON* c = arr->child; c != nullptr; c = c->next) {
      if (!cJSON_IsString(c) || c->valuestring == nullptr) continue;
      uint16_t from = 0, to = 0;
      if (!parse_port_range(c->valuestring, &from, &to)) {
        qellib_debug("invalid port rule '%s' in '%s', ignored", c->valuestring, d.key);
        continue;
      }
      qellib_net_rule& r = p->port_rules[p->n_port_rules++];
      r.port_from = from;
      r.port_to = to;
      r.direction = d.direction;
    }
  }
}

// Room for the entries of a block-file list and their texts, taken from the
// front of the control's block; what does not fit is allocated alone.
struct EntryBlock {
  qellib_block_file* next;
  qellib_block_file* end;
  HashRoom records;  // the hash table's records of the entries
  TextBlock texts;

  qellib_block_file* take_entry() {
    if (next != end) {
      qellib_block_file* e = next++;
      *e = qellib_block_file{};
      return e;
    }
    return static_cast<qellib_block_file*>(calloc(1, sizeof(qellib_block_file)));
  }
  // A copy of n bytes of text (terminated), in the block when it has room.
  char* copy(const char* text, size_t n) {
    char* out = texts.take(n + 1);
    if (out == nullptr && (out = static_cast<char*>(malloc(n + 1))) == nullptr) return nullptr;
    memcpy(out, text, n);
    out[n] = '\0';
    return out;
  }
};

// Entries bound for the control's hash table, added a few at a time so that
// their keys are hashed together; the adds keep their order.
struct PendingAdds {
  static constexpr size_t kBatch = 8;
  qellib_block_file* entries[kBatch];
  const char* keys[kBatch];
  size_t lens[kBatch];
  size_t count;
};

// Adds the pending entries to the control's hash table; one that is refused
// is freed here.
void flush_adds(qellib_block_file_control* control, EntryBlock* block, PendingAdds* pending) {
  uint64_t hashes[PendingAdds::kBatch];
  hash_keys(pending->keys, pending->lens, pending->count, hashes);
  for (size_t i = 0; i < pending->count; ++i) {
    if (hash_add_hashed(control->hash, pending->keys[i], pending->lens[i], hashes[i], pending->entries[i],
                        &block->records))
      ++control->count;
    else
      release_block_file(control, pending->entries[i]);
  }
  pending->count = 0;
}

// Files one entry whose file text is len bytes, wild when it holds a
// wildcard; on refusal the entry and its texts are freed here (or when the
// pending adds are flushed).
void file_entry(qellib_block_file_control* control, EntryBlock* block, PendingAdds* pending, char* file,
                size_t len, bool wild, char* package) {
  qellib_block_file* e = block->take_entry();
  if (e == nullptr) {
    qellib_block_file gone{file, package};
    release_block_file(control, &gone);
    return;
  }
  e->file = file;
  e->package_name = package;
  // The road add_path_to_control takes for an absolute, pattern-free path.
  if (file[0] == '/' && !wild) {
    qellib_debug3("adding path '%s' to the block-file-control hash table", file);
    pending->entries[pending->count] = e;
    pending->keys[pending->count] = file;
    pending->lens[pending->count] = len;
    if (++pending->count == PendingAdds::kBatch) flush_adds(control, block, pending);
    return;
  }
  if (add_path_to_control(e->file, e, control, &block->records) != 0) {
    release_block_file(control, e);
    return;
  }
  ++control->count;
}

bool ends_with_py(const char* text, size_t n) { return n > 3 && memcmp(text + n - 3, ".py", 3) == 0; }

// True when ".py" occurs anywhere in the n bytes of text (names have few dots).
bool holds_py(const char* text, size_t n) {
  const char* end = text + n;
  for (const char* dot = static_cast<const char*>(memchr(text, '.', n)); dot != nullptr;
       dot = static_cast<const char*>(memchr(dot + 1, '.', static_cast<size_t>(end - dot - 1)))) {
    if (end - dot >= 3 && dot[1] == 'p' && dot[2] == 'y') return true;
  }
  return false;
}

// Makes the control's block for the members of arr: an entry and the text
// of each, and room for a byte-code twin of each member that names a ".py".
void make_entry_block(const cJSON* arr, qellib_block_file_control* control, EntryBlock* block) {
  *block = EntryBlock{nullptr, nullptr, HashRoom{nullptr, nullptr}, TextBlock{nullptr, nullptr}};
  uint64_t entries = 0, records = 0, bytes = 0;
  for (const cJSON* c = arr->child; c != nullptr; c = c->next) {
    if (!is_nonempty_string(c)) continue;
    size_t n = strlen(c->valuestring);
    ++entries;
    records += hash_record_bytes(n);
    bytes += n + 1;
    if (holds_py(c->valuestring, n)) {
      ++entries;
      records += hash_record_bytes(n + 1);
      bytes += n + 2;
    }
  }
  uint64_t entry_bytes = entries * sizeof(qellib_block_file);
  if (entries == 0 || entry_bytes + records + bytes > SIZE_MAX) return;
  control->block = static_cast<char*>(spare_take(entry_bytes + records + bytes));
  if (control->block == nullptr) return;  // every entry is then allocated alone
  control->block_size = entry_bytes + records + bytes;
  char* at = control->block;
  block->next = reinterpret_cast<qellib_block_file*>(at);
  block->end = block->next + entries;
  at += entry_bytes;
  block->records = HashRoom{at, at + records};
  at += records;
  block->texts = TextBlock{at, at + bytes};
}

// Reads one block-file list into its (already allocated) control.
void read_block_files(const cJSON* doc, const char* key, uint32_t buckets,
                      qellib_block_file_control* control) {
  const cJSON* arr = member(doc, key);
  if (control == nullptr || !cJSON_IsArray(arr) || arr->child == nullptr) return;
  control->hash = hash_init_spare(buckets);
  if (control->hash == nullptr) {
    qellib_debug("failed to create the hash table of '%s'", key);
    return;
  }
  EntryBlock block;
  make_entry_block(arr, control, &block);
  // The names of a list share few directories: each is resolved once.
  DirResolutions memo;
  PendingAdds pending;
  pending.count = 0;
  for (const cJSON* c = arr->child; c != nullptr; c = c->next) {
    if (!is_nonempty_string(c)) continue;
    size_t len = strlen(c->valuestring);
    // Looked at in the member's own text, not in the copy just written.
    const char* member_at = static_cast<const char*>(memchr(c->valuestring, '@', len));
    const size_t file_len = member_at != nullptr ? static_cast<size_t>(member_at - c->valuestring) : len;
    bool wild = has_wildcard(c->valuestring, file_len);
    char* file = block.copy(c->valuestring, len);
    if (file == nullptr) continue;
    char* package = nullptr;
    if (member_at != nullptr) {
      char* at = file + file_len;
      *at = '\0';
      len = file_len;
      // In the block the package text stays where it is, behind the file.
      package = inside_block(control->block, control->block_size, file) ? at + 1 : dup_text(at + 1);
    }
    // Python programs run from their byte code as well: block both.
    char pyc[kPathBuf];
    size_t pyc_len = 0;
    bool want_pyc = false;
    const char* py = nullptr;
    char resolved[kPathBuf];
    const char* got = file[0] == '/' && !wild ? canonical_shared(file, len, resolved, &memo) : nullptr;
    if (got != nullptr && ends_with_py(got, got == file ? len : strlen(got)))
      py = got;
    else if (ends_with_py(file, len))
      py = file;
    if (py != nullptr) {
      pyc_len = strlen(py);
      want_pyc = pyc_len + 1 < sizeof pyc;
      if (want_pyc) {
        // "x.py" becomes "x.pyc": the last '.' is the one of ".py".
        memcpy(pyc, py, pyc_len);
        pyc[pyc_len] = 'c';
        pyc[++pyc_len] = '\0';
      }
    }
    // The twin shares the package text when it lies in the block.
    char* pyc_package = !want_pyc || package == nullptr ? nullptr
                        : inside_block(control->block, control->block_size, package) ? package
                                                                                     : dup_text(package);
    file_entry(control, &block, &pending, file, len, wild, package);
    if (want_pyc) {
      char* f2 = block.copy(pyc, pyc_len);
      if (f2 != nullptr) {
        file_entry(control, &block, &pending, f2, pyc_len, has_wildcard(f2, pyc_len), pyc_package);
      } else {
        qellib_block_file gone{nullptr, pyc_package};
        release_block_file(control, &gone);
      }
    }
  }
  flush_adds(control, &block, &pending);
  memo.release();
}

// Reads the mode of a runtime policy (after its rules) and applies the enforce rule.
void set_runtime_policy_mode(qellib_policy* p, const char* root) {
  p->mode = QELLIB_MODE_ENFORCE;
  if (g_ctx.boxwarden) {
    char byte = '1';
    boxwarden_read_acl_policy_mode_at(root, &byte);
    if (byte == '0') p->mode = QELLIB_MODE_AUDIT_ONLY;
  } else if (!g_ctx.fnwarden) {
    // Set before reading, without clearing, so that a missing or short mode
    // record leaves runtime protection on.
    uint8_t* area = pstate().policy_mode;
    area[kModeRuntimeProtection] = 1;
    read_acl_policy_mode_at(root, area);
    if (area[kModeEnforce] == 0) p->mode = QELLIB_MODE_AUDIT_ONLY;
  }
  if (p->mode == QELLIB_MODE_ENFORCE) apply_enforce_rule(p, "error: wrong value of runtime policy enforce = %d");
}

// Reads a decimal port 1..65535 from the whole of text.
bool parse_port(std::string_view text, uint16_t* out) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + static_cast<uint32_t>(ch - '0');
  }
  if (v < 1 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

bool parse_port_range(std::string_view text, uint16_t* from, uint16_t* to) {
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) {
    if (!parse_port(text, from)) return false;
    *to = *from;
    return true;
  }
  uint16_t a = 0, b = 0;
  if (!parse_port(view_sub(text, 0, dash), &a) || !parse_port(view_sub(text, dash + 1), &b)) return false;
  if (a > b) return false;
  *from = a;
  *to = b;
  return true;
}

bool runtime_policy_name_in(std::string_view item, std::string_view* name) {
  size_t last = item.rfind('\'');
  if (last == std::string_view::npos) return false;
  size_t first = view_sub(item, 0, last).find('\'');
  if (first == std::string_view::npos) return false;
  *name = view_sub(item, first + 1, last - first - 1);
  return true;
}

bool runtime_policy_name_ok(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos;
}

int load_runtime_policy_at(const cJSON* doc, const char* root) {
  qellib_debug_json_policy(doc);
  if (doc == nullptr) return 1;
  const cJSON* name = member(doc, "name");
  if (!is_nonempty_string(name)) {
    char* text = cJSON_PrintUnformatted(doc);
    qellib_debug("Failed to get runtime policy name from json '%s'", text != nullptr ? text : "");
    cJSON_free(text);
    return 1;
  }
  auto* p = new_policy_record();
  if (p == nullptr) {
    qellib_debug("failed to allocate a runtime policy");
    return 1;
  }
  p->policy_type = QELLIB_POLICY_TYPE_RUNTIME;
  copy_cut(p->short_name, sizeof p->short_name, name->valuestring);
  copy_cut(p->name, sizeof p->name, name->valuestring);
  const cJSON* type = member(doc, "type");
  copy_cut(p->type, sizeof p->type, cJSON_IsString(type) && type->valuestring != nullptr ? type->valuestring
                                                                                       : "runtime.policy");
  p->enabled = 1;
  uint8_t disabled = 0;
  if (read_switch(doc, "disabled", disabled)) p->enabled = disabled ? 0 : 1;
  p->enforce = -1;
  read_switch(doc, "enforce_profile", p->enforce);
  read_switch(doc, "enforce", p->enforce);

  const cJSON* maxp = member(doc, "max_processes");
  if (maxp != nullptr) {
    // The member's integer value whatever its type (true counts 1); a
    // negative limit would wrap into a huge one and is refused.
    if (maxp->valueint < 0)
      qellib_debug("invalid max_processes %d in runtime policy '%s', ignored", maxp->valueint, p->name);
    else
      p->max_processes = static_cast<uint32_t>(maxp->valueint);
  }
  read_switch(doc, "block_root", p->block_root);
  read_switch(doc, "exec_lockdown", p->exec_lockdown);
  if (p->exec_lockdown == 1) read_str_list(doc, "exec_lockdown_white_list", p->exec_lockdown_white_list);
  read_switch(doc, "audit_all_processes", p->audit_all_processes);
  read_switch(doc, "audit_process_cmdline", p->audit_process_cmdline);
  if (!pstate().forensics_policy_loaded && is_forensics_policy(p)) pstate().forensics_policy_loaded = 1;
  read_switch(doc, "audit_systemtime_change", p->audit_systemtime_change);
  read_switch(doc, "separate_executables", p->separate_executables);
  if (g_ctx.boxwarden) {
    read_switch(doc, "audit_all_network", p->audit_all_network);
    read_switch(doc, "check_black_ip", p->check_black_ip);
    read_switch(doc, "check_black_dns", p->check_black_dns);
    read_switch(doc, "check_crypto_mining", p->check_crypto_mining);
    read_switch(doc, "check_port_scan", p->check_port_scan);
  }
  read_switch(doc, "block_reverse_shell", p->block_reverse_shell);
  if (p->block_reverse_shell == 1) {
    read_str_list(doc, "reverse_shell_proc_white_list", p->reverse_shell_proc_white_list);
    read_str_list(doc, "reverse_shell_ip_white_list", p->reverse_shell_ip_white_list);
  }
  read_switch(doc, "block_fileless_exec", p->block_fileless_exec);
  if (g_ctx.boxwarden) read_port_rules(doc, p);

  // One walk over each list gives both the rules and the room for their texts.
  uint64_t total = 0, bytes = 0;
  measure_rule_list(doc, kMonitoredList, &total, &bytes);
  measure_rule_list(doc, kExcMonitoredList, &total, &bytes);
  for (const RuleList& rl : kHeadLists) measure_rule_list(doc, rl, &total, &bytes);
  uint32_t capacity = 0;
  TextBlock block{nullptr, nullptr};
  if (total > UINT32_MAX) {
    qellib_debug("runtime policy '%s' has too many rules", p->name);
  } else if (total != 0) {
    p->rules = total <= SIZE_MAX / sizeof(qellib_rule)
                   ? static_cast<qellib_rule*>(spare_take(total * sizeof(qellib_rule)))
                   : nullptr;
    if (p->rules != nullptr) memset(p->rules, 0, total * sizeof(qellib_rule));
    if (p->rules == nullptr) {
      qellib_debug("failed to allocate %llu rules", static_cast<unsigned long long>(total));
    } else {
      capacity = static_cast<uint32_t>(total);
      // Without the block every text is allocated alone.
      p->rule_texts = bytes != 0 && bytes <= SIZE_MAX ? static_cast<char*>(spare_take(bytes)) : nullptr;
      if (p->rule_texts != nullptr) {
        p->rule_texts_size = bytes;
        block = TextBlock{p->rule_texts, p->rule_texts + bytes};
      }
    }
  }
  for (const RuleList& rl : kHeadLists) read_rule_list(doc, rl, p, capacity, &block);

  qellib_load_policy_string_list(doc, "drop_capabilities", &p->drop_capabilities, &p->ncaps);

  p->block_files = static_cast<qellib_block_file_control*>(calloc(1, sizeof(qellib_block_file_control)));
  p->exceptional_block_files =
      static_cast<qellib_block_file_control*>(calloc(1, sizeof(qellib_block_file_control)));
  read_block_files(doc, "block_files", kBlockFilesBuckets, p->block_files);
  read_block_files(doc, "exceptional_block_files", kExceptionalBlockFilesBuckets, p->exceptional_block_files);

  if (cJSON_IsArray(member(doc, kMonitoredList.key)) && member(doc, kMonitoredList.key)->child != nullptr &&
      p->rules != nullptr)
    p->monitored_files_type = qellib_get_policy_monitor_type(doc);
  read_rule_list(doc, kMonitoredList, p, capacity, &block);
  read_rule_list(doc, kExcMonitoredList, p, capacity, &block);
  struct Named {
    const char* key;
    qellib_str_list qellib_policy::*list;
  } constexpr kLists[] = {
      {"monitored_files_users", &qellib_policy::monitored_files_users},
      {"exceptional_monitored_files_users", &qellib_policy::exceptional_monitored_files_users},
      {"monitored_files_processes", &qellib_policy::monitored_files_processes},
      {"exceptional_monitored_files_processes", &qellib_policy::exceptional_monitored_files_processes},
      {"block_files_users", &qellib_policy::block_files_users},
      {"exceptional_block_files_users", &qellib_policy::exceptional_block_files_users},
      {"block_files_processes", &qellib_policy::block_files_processes},
      {"exceptional_block_files_processes", &qellib_policy::exceptional_block_files_processes},
      {"readonly_files_users", &qellib_policy::readonly_files_users},
      {"exceptional_readonly_files_users", &qellib_policy::exceptional_readonly_files_users},
      {"readonly_files_processes", &qellib_policy::readonly_files_processes},
      {"exceptional_readonly_files_processes", &qellib_policy::exceptional_readonly_files_processes},
  };
  for (const Named& n : kLists) read_str_list(doc, n.key, p->*n.list);

  qellib_extend_policy_rules(p);
  set_runtime_policy_mode(p, root);
  if (!policy_list_append(pstate().policies, p)) {
    qellib_debug("failed to list runtime policy '%s'", p->name);
    qellib_free_policy(p);
    return 1;
  }
  return 0;
}

namespace {

struct RuntimeLoad {
  const char* name;
  const char* root;
};

// Parses one runtime policy document and lists its record; false when the
// text is not JSON.
bool parse_runtime_policy(const char* data, size_t size, void* ctx) {
  auto* load = static_cast<RuntimeLoad*>(ctx);
  cJSON* doc = cJSON_ParseWithLength(data, size);
  if (doc == nullptr) {
    qellib_debug("Failed to parse runtime policy '%s': %s", load->name, data);
    return false;
  }
  load_runtime_policy_at(doc, load->root);
  cJSON_Delete(doc);
  return true;
}

}  // namespace

int load_runtime_policies_at(const char* root) {
  char* names_text = runtime_policy_names();
  qellib_debug3("%s: policy names='%s'", "qellib_load_runtime_policies", names_text != nullptr ? names_text : "");
  LIST_node* names = nullptr;
  bool listed = names_text != nullptr && names_text[0] != '\0' &&
                qellib_get_runtime_policy_names(names_text, &names) == 0;
  free(names_text);
  if (!listed) return 1;
  qellib_debug3("Number of runtime policy names: %u", LIST_size(names));
  for (LIST_node* n = names; n != nullptr; n = n->next) {
    const char* name = static_cast<const char*>(n->data);
    if (!runtime_policy_name_ok(name)) {
      qellib_debug("invalid runtime policy name '%s', ignored", name);
      continue;
    }
    char path[kPathBuf];
    bool ok = format_bounded(path, sizeof path, "%s/%s/%s.json", root,
                            g_ctx.boxwarden ? kBoxwardenPolicyDirName : kRuntimePolicyDirName, name);
    if (!ok) {
      qellib_debug("runtime policy name of %zu characters is too long, ignored", strlen(name));
      continue;
    }
    RuntimeLoad load{name, root};
    pass_input_note(path);
    if (load_policy_parsed(path, parse_runtime_policy, &load) == 0) qellib_debug("Loaded runtime policy '%s'", name);
  }
  qellib_debug("Number of polices: %d", qellib_policies_number());
  LIST_freeAll(names, free);
  return 0;
}

int add_path_to_control(const char* file, qellib_block_file* entry, qellib_block_file_control* control,
                        HashRoom* room) {
  if (entry == nullptr) {
    qellib_debug("input block_file_data is invalid, not adding '%s' to the block file control",
                 file != nullptr ? file : "");
    return 1;
  }
  if (file == nullptr || control == nullptr || control->hash == nullptr) {
    qellib_debug("input arguments are invalid, not adding '%s' to the block file control",
                 file != nullptr ? file : "");
    return 1;
  }
  if (file[0] == '/' && strpbrk(file, "*?") == nullptr) {
    qellib_debug3("adding path '%s' to the block-file-control hash table", file);
    return hash_add_in(control->hash, file, entry, room) ? 0 : 1;
  }
  qellib_debug3("adding path '%s' to the block-file-control list", file);
  LIST_node* node = LIST_add(control->list_tail, entry);
  if (node == nullptr) return 1;
  if (control->list == nullptr) control->list = node;
  control->list_tail = node;
  return 0;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_load_runtime_policies(void) {
  if (g_ctx.fnwarden) {
    (void)qellib_read_runtime_policy_for_fnwarden();
    return 0;
  }
  return load_runtime_policies_at(kRuntimeRoot);
}

QEL_API int qellib_get_runtime_policy_names(const char* text, LIST_node** names) {
  if (text == nullptr || text[0] == '\0' || names == nullptr) return 1;
  *names = nullptr;
  LIST_node* tail = nullptr;
  std::string_view rest(text);
  while (true) {
    size_t comma = rest.find(',');
    std::string_view piece = view_sub(rest, 0, comma);
    std::string_view name;
    char* copy = runtime_policy_name_in(piece, &name) ? strndup(name.data(), name.size()) : nullptr;
    if (copy != nullptr) {
      LIST_node* node = LIST_add(tail, copy);
      if (node == nullptr) {
        free(copy);
      } else {
        if (*names == nullptr) *names = node;
        tail = node;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return 0;
}

QEL_API int qellib_load_runtime_policy(const cJSON* document) { return load_runtime_policy_at(document, kRuntimeRoot); }

QEL_API int qellib_load_policy_string_list(const cJSON* document, const char* key, char*** array,
                                           int32_t* count) {
  if (key == nullptr || key[0] == '\0' || array == nullptr || count == nullptr) return 1;
  const cJSON* arr = member(document, key);
  if (!cJSON_IsArray(arr) || arr->child == nullptr) return 0;
  uint64_t n = 0;
  for (const cJSON* c = arr->child; c != nullptr; c = c->next) ++n;
  if (n > INT32_MAX) return 0;
  char** items = static_cast<char**>(spare_take(n * sizeof(char*)));
  if (items != nullptr) memset(items, 0, n * sizeof(char*));
  if (items == nullptr) {
    qellib_debug("failed to allocate the list '%s'", key);
    return 0;
  }
  int32_t stored = 0;
  for (const cJSON* c = arr->child; c != nullptr; c = c->next) {
    if (!is_nonempty_string(c)) continue;
    char* copy = dup_text(c->valuestring);
    if (copy != nullptr) items[stored++] = copy;
  }
  *array = items;
  *count = stored;
  return 0;
}

QEL_API uint32_t qellib_get_policy_monitor_type(const cJSON* document) {
  if (document == nullptr) return 0;
  struct Bit {
    const char* key;
    uint32_t bit;
  } constexpr kBits[] = {{"monitored_files_read", QELLIB_MONITOR_READ},
                         {"monitored_files_modify", QELLIB_MONITOR_MODIFY},
                         {"monitored_files_attributes", QELLIB_MONITOR_ATTRIBUTES},
                         {"monitored_files_create", QELLIB_MONITOR_CREATE},
                         {"monitored_files_delete", QELLIB_MONITOR_DELETE}};
  uint32_t type = 0;
  for (const Bit& b : kBits)
    if (cJSON_IsTrue(member(document, b.key))) type |= b.bit;
  return type;
}

QEL_API int qellib_add_path_to_block_file_control(const char* file, qellib_block_file* entry,
                                                  qellib_block_file_control* control) {
  return qel::add_path_to_control(file, entry, control, nullptr);
}

QEL_API char* qellib_strlower(char* text) {
  if (text == nullptr) return text;
  for (char* c = text; *c != '\0'; ++c) *c = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  return text;
}

}  // extern "C"
