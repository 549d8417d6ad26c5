// The embedded enforcer's own policy files: the security profile
// (policy/policy.json, or policy/rtpolicy.json for a runtime-type profile)
// and the firewall (policy/firewall.json). The parsers are pure functions
// over the document text; the readers around them take the whole file,
// bounded like every other policy file, and append what they built to the
// policy state.
#include <cjson/cJSON.h>
#include <stdlib.h>
#include <string.h>

#include "core/internal.h"
#include "policy/boxwarden.h"
#include "policy/internal.h"

namespace qel {
namespace {

// What the profile's integer members read as: true 1, false 0, a number its
// integer part (bounded to 32 bits), anything else 0.
int32_t int_view(const cJSON* v) {
  // This test comes first because cJSON does not type true as a number, so the number check below
  // would turn it into 0. A null member passes both checks as false and gives 0.
  if (cJSON_IsTrue(v)) return 1;
  if (!cJSON_IsNumber(v)) return 0;
  double d = v->valuedouble;
  if (!(d == d)) return 0;  // NaN
  // The bounds are applied before the cast, since converting a double outside the 32-bit range is
  // undefined in C++. 1e10 gives 2147483647; 2.9 gives 2 and -2.9 gives -2.
  if (d >= 2147483647.0) return 2147483647;
  if (d <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(d);
}

// Copies a text member into a fixed field, cut to the field; a member that
// is not a text leaves the field as it was.
void copy_text(char* field, size_t size, const cJSON* v) {
  if (!cJSON_IsString(v) || v->valuestring == nullptr) return;
  // One byte is kept back for the terminator, so size must be at least 1. The cut counts bytes,
  // not characters: a 4-byte field given "abcdef" holds "abc".
  size_t n = strnlen(v->valuestring, size - 1);
  memcpy(field, v->valuestring, n);
  field[n] = '\0';
}

using Handler = int (*)(const cJSON* member, qellib_policy* p);

// One member fills two fields, and each cuts the text to its own size, so a long name can differ
// between them.
int add_name(const cJSON* v, qellib_policy* p) {
  copy_text(p->short_name, sizeof p->short_name, v);
  copy_text(p->name, sizeof p->name, v);
  return 0;
}
int add_type(const cJSON* v, qellib_policy* p) {
  copy_text(p->type, sizeof p->type, v);
  return 0;
}
int add_enforce(const cJSON* v, qellib_policy* p) {
  p->enforce = int_view(v);
  return 0;
}
int add_disabled(const cJSON* v, qellib_policy* p) {
  // The member says the opposite of the field. parse_boxwarden_profile sets enabled to 1 before
  // the handlers run, so an absent member leaves the profile on, and a text such as "true" does
  // too because int_view reads it as 0.
  p->enabled = int_view(v) != 0 ? 0 : 1;
  return 0;
}
int add_audit_all(const cJSON* v, qellib_policy* p) {
  p->audit_all_processes = static_cast<uint8_t>(int_view(v));
  return 0;
}
int add_audit_cmdline(const cJSON* v, qellib_policy* p) {
  p->audit_process_cmdline = static_cast<uint8_t>(int_view(v));
  return 0;
}
int add_audit_all_network(const cJSON* v, qellib_policy* p) {
  p->audit_all_network = static_cast<uint8_t>(int_view(v));
  return 0;
}
int add_separate(const cJSON* v, qellib_policy* p) {
  p->separate_executables = static_cast<uint32_t>(int_view(v));
  return 0;
}
int add_block_root(const cJSON* v, qellib_policy* p) {
  p->block_root = static_cast<uint32_t>(int_view(v));
  return 0;
}
int add_max_processes(const cJSON* v, qellib_policy* p) {
  int32_t n = int_view(v);
  // A negative number is refused before the cast, because -1 would become 4294967295 as an
  // unsigned limit. The field keeps the value it had, and the member does not count as invalid.
  if (n < 0) {
    qellib_debug("negative max_processes %d ignored", n);
    return 0;
  }
  p->max_processes = static_cast<uint32_t>(n);
  return 0;
}
int add_exec_lockdown(const cJSON* v, qellib_policy* p) {
  p->exec_lockdown = static_cast<uint32_t>(int_view(v));
  return 0;
}
int add_inbound(const cJSON* v, qellib_policy* p) {
  // The comparison comes before the narrowing to 8 bits, so any non-zero number is stored as 1;
  // 256 would otherwise narrow to 0.
  p->block_inbound_connections = static_cast<uint8_t>(int_view(v) != 0);
  return 0;
}
int add_outbound(const cJSON* v, qellib_policy* p) {
  p->block_outbound_connections = static_cast<uint8_t>(int_view(v) != 0);
  return 0;
}

// " 0 1000 ": one blank, then each id followed by one blank. Ids that would
// carry the text past its room are dropped whole and logged.
int add_allow_users(const cJSON* v, qellib_policy* p) {
  // A member that is not an array, or is an empty one, is reported as invalid and leaves the
  // earlier allow_users text in place. The caller logs that and carries on.
  if (!cJSON_IsArray(v) || v->child == nullptr) return 1;
  char text[kBoxwardenUsersText + 1];
  size_t len = 0;
  // The leading blank puts a blank on both sides of every id, the first included, so a search for
  // " 100 " cannot hit the id 1000.
  text[len++] = ' ';
  for (const cJSON* m = v->child; m != nullptr; m = m->next) {
    if (!cJSON_IsString(m) || m->valuestring == nullptr) continue;
    size_t n = strlen(m->valuestring);
    if (n == 0) continue;
    // The extra 1 is the blank that follows the id. Keeping len at or below kBoxwardenUsersText
    // leaves the last byte of the buffer for the terminator. An id that does not fit is skipped
    // without ending the loop, so a shorter one after it can still be taken.
    if (len + n + 1 > kBoxwardenUsersText) {
      qellib_debug("error: allow_users longer than %zu characters, '%s' dropped", kBoxwardenUsersText,
                   m->valuestring);
      continue;
    }
    memcpy(text + len, m->valuestring, n);
    len += n;
    text[len++] = ' ';
  }
  text[len] = '\0';
  // The policy owns this text, so the earlier one is released before it is replaced. If strdup
  // fails the field is null, not a pointer to freed memory.
  free(p->allow_users);
  p->allow_users = strdup(text);
  if (p->allow_users == nullptr) {
    qellib_debug("error: failed allocate memory");
    return 1;
  }
  return 0;
}

// One text of blank-separated names, in order; at most kBoxwardenCapabilities
// of them (the excess is dropped and logged). Leading blanks are skipped.
int add_drop_capabilities(const cJSON* v, qellib_policy* p) {
  // The new list replaces the old one. ncaps bounds the names to free, so it has to match the
  // filled entries of the array, and both are reset before anything below can return.
  if (p->drop_capabilities != nullptr) {
    for (int32_t i = 0; i < p->ncaps; ++i) free(p->drop_capabilities[i]);
    free(p->drop_capabilities);
  }
  p->drop_capabilities = nullptr;
  p->ncaps = 0;
  if (!cJSON_IsString(v) || v->valuestring == nullptr) return 0;
  const char* s = v->valuestring;
  // The array gets its full capacity at once and does not grow; ncaps tells how many entries are
  // in use. The zeroed rest stays null.
  p->drop_capabilities = static_cast<char**>(calloc(kBoxwardenCapabilities, sizeof(char*)));
  if (p->drop_capabilities == nullptr) {
    qellib_debug("error: failed allocate memory");
    return 1;
  }
  while (*s != '\0') {
    while (*s == ' ') ++s;
    // Trailing blanks end here, so they do not produce an empty name. For "A  B " the loop stores
    // "A" and "B" and then stops.
    if (*s == '\0') break;
    const char* e = s;
    while (*e != '\0' && *e != ' ') ++e;
    // The limit is tested after a name has been found, so a text with exactly the allowed number
    // of names and blanks behind them is not reported as too long.
    if (p->ncaps >= static_cast<int32_t>(kBoxwardenCapabilities)) {
      qellib_debug("error: more than %zu capabilities, '%.*s' and the rest dropped", kBoxwardenCapabilities,
                   static_cast<int>(e - s), s);
      break;
    }
    char* name = strndup(s, static_cast<size_t>(e - s));
    if (name == nullptr) {
      qellib_debug("error: failed allocate memory");
      // The names copied so far stay in the policy and are counted in ncaps, so a later call frees
      // them with the rest.
      return 1;
    }
    p->drop_capabilities[p->ncaps++] = name;
    // The scan resumes on the blank or the terminator that ended the name. Only the blank
    // separates: a tab becomes part of a name.
    s = e;
  }
  return 0;
}

// One profile member: the key looked up in the document, the handler that stores its value, and
// the debug text logged just before the handler runs. A handler returns non-zero for a value it
// could not store.
struct ElementKey {
  const char* key;
  Handler handler;
  const char* message;
};

// Handlers run in the order of this table, not of the document. That matters where two keys fill
// one field: with "audit_all" true and "audit_all_processes" false the later row wins and the
// field is 0, whichever comes first in the text.
constexpr ElementKey kElements[] = {
    {"name", add_name, "start add Name"},
    {"type", add_type, "start add Type"},
    {"enforce", add_enforce, "start add Enforce"},
    {"disabled", add_disabled, "start add Disabled"},
    {"audit_all", add_audit_all, "start add Audit All"},
    {"audit_all_processes", add_audit_all, "start add Audit All"},
    {"audit_cmdline", add_audit_cmdline, "start add Audit Cmd Line"},
    {"audit_process_cmdline", add_audit_cmdline, "start add Audit Cmd Line"},
    {"audit_all_network", add_audit_all_network, "start add Audit All Network"},
    {"separate_executables", add_separate, "start add separate executables"},
    {"block_root", add_block_root, "start add read only root"},
    {"allow_users", add_allow_users, "start add allow users"},
    {"max_processes", add_max_processes, "start add Max Processes"},
    {"exec_lockdown", add_exec_lockdown, "start add Exec lockdown"},
    {"drop_capabilities", add_drop_capabilities, "start add Drop Capabilities"},
    {"block_inbound_connections", add_inbound, "start add Inbound Connections"},
    {"block_outbound_connections", add_outbound, "start add Outbound Connections"},
};

// One rule list of the profile. The mode is written into each rule made from a text entry and also
// picks, through class_count, the counter the list is added to.
struct RuleListKey {
  const char* key;
  uint8_t mode;
  bool image_only;  // read only into a profile of policy type 1
  const char* message;
};

// The lists go into one shared array in this order, so when the room runs out the later rows lose
// their entries first. A profile of another type than image takes only block_executables.
constexpr RuleListKey kRuleLists[] = {
    {"readonly_files", QELLIB_RULE_READONLY, true, "start add allow read only files"},
    {"exceptional_readonly_files", QELLIB_RULE_EXC_READONLY, true,
     "start add allow exceptional read only files"},
    {"allow_executables", QELLIB_RULE_ALLOW_EXEC, true, "start add allow executable"},
    {"allow_root_executables", QELLIB_RULE_ALLOW_ROOT_EXEC, true, "start add allow root executable"},
    {"block_executables", QELLIB_RULE_BLOCK_EXEC, false, "start add block executable"},
};

// Returns the counter itself so that the caller can add to it. Any mode without a case of its own
// is counted as a block rule, so a new mode needs a case here as well as a row in kRuleLists.
uint32_t* class_count(qellib_policy* p, uint8_t mode) {
  switch (mode) {
    case QELLIB_RULE_READONLY:
      return &p->n_readonly_files;
    case QELLIB_RULE_EXC_READONLY:
      return &p->n_exceptional_readonly_files;
    case QELLIB_RULE_ALLOW_EXEC:
      return &p->n_allow_executables;
    case QELLIB_RULE_ALLOW_ROOT_EXEC:
      return &p->n_allow_root_executables;
    default:
      return &p->n_block_executables;
  }
}

// A network rule's port_range text: "N" or "N-M". Numbers are read as the
// loader of the runtime policies reads them; an unreadable text is logged
// and gives 0-0 (any port) only when the member is absent: a present but
// unreadable range matches no port at all.
void read_port_range(const cJSON* v, qellib_net_rule& r) {
  // The rule comes from zeroed memory, so returning here leaves the range 0-0.
  if (v == nullptr) return;
  if (!cJSON_IsString(v) || v->valuestring == nullptr) {
    // A plain JSON number is taken as a single port: 443 gives 443-443. The bounds are checked
    // before the cast to 16 bits, so 0 and 70000 go on to the empty range below instead of
    // wrapping to some other port.
    if (cJSON_IsNumber(v) && v->valuedouble >= 1 && v->valuedouble <= 65535) {
      r.port_from = r.port_to = static_cast<uint16_t>(v->valuedouble);
      return;
    }
    qellib_debug("error: port_range is not a port text, the rule matches no port");
    // The start lies above the end, and no port is both at least 1 and at most 0.
    r.port_from = 1;
    r.port_to = 0;
    return;
  }
  // On failure both ends are set again, so the result does not depend on what the parser may have
  // stored before it gave up.
  if (!parse_port_range(v->valuestring, &r.port_from, &r.port_to)) {
    qellib_debug("error: invalid port_range '%s', the rule matches no port", v->valuestring);
    r.port_from = 1;
    r.port_to = 0;
  }
}

}  // namespace

// int_view has internal linkage; this wrapper lets other sources read integer members by the same
// rules.
int boxwarden_int_view(const cJSON* v) { return int_view(v); }

// Appends one list to p->rules. The index is the next free slot and is carried by the caller from
// list to list, so it must start at 0 with a fresh array. Running out of slots is logged and still
// returns 0; a 1 means that memory ran out.
int create_rule_bw(const char* key, const cJSON* array, qellib_policy* p, uint8_t mode, uint32_t* index) {
  if (p->rules == nullptr) {
    p->rules = static_cast<qellib_rule*>(calloc(kBoxwardenRules, sizeof(qellib_rule)));
    if (p->rules == nullptr) {
      qellib_debug("error: failed allocate memory");
      return 1;
    }
  }
  uint32_t stored = 0;
  for (const cJSON* m = array->child; m != nullptr; m = m->next) {
    // Tested before the slot is used, so the index never goes past the end of the array.
    if (*index >= kBoxwardenRules) {
      qellib_debug("error: too many rules, '%s' keeps %u of its entries", key, stored);
      break;
    }
    qellib_rule& r = p->rules[*index];
    // The slot is taken before the entry is checked, so an entry that is not a text still uses
    // one. For ["/a", 5, "/b"] the slots are 0, 1 and 2, three are counted, and slot 1 stays
    // zeroed with a null path.
    ++*index;
    ++stored;
    if (!cJSON_IsString(m) || m->valuestring == nullptr) continue;  // stays an empty rule
    const char* text = m->valuestring;
    size_t len = strlen(text);
    r.kind = strpbrk(text, "*?") != nullptr ? '*' : (len > 0 && text[len - 1] == '/') ? 'd' : 'f';
    r.path = strdup(text);
    if (r.path == nullptr) {
      qellib_debug("error: failed allocate memory");
      return 1;
    }
    // A digest may follow the path: "/bin/sh@SHA256:ab12" becomes the path "/bin/sh" and the
    // digest "ab12", 8 being the length of the mark. Both are separate copies owned by the rule. A
    // digest is kept for any mode, but counted just for the two allow lists.
    char* mark = strstr(r.path, "@SHA256:");
    if (mark != nullptr) {
      r.digest = strdup(mark + 8);
      *mark = '\0';
      if (r.digest != nullptr) {
        if (mode == QELLIB_RULE_ALLOW_EXEC) ++p->n_executable_digests;
        if (mode == QELLIB_RULE_ALLOW_ROOT_EXEC) ++p->n_root_executable_digests;
      }
    }
    r.mode = mode;
    r.size = 8;
    r.type = qellib_preload_type;
    r.audit = qellib_preload_audit;
  }
  *class_count(p, mode) += stored;
  return 0;
}

// Fills p from the document and returns 1 only for a null policy, an empty text or a document
// without a usable object. A single bad member is logged and passed over, and the result is still
// 0. The text needs no terminator, as the length goes to cJSON.
int parse_boxwarden_profile(std::string_view text, qellib_policy* p) {
  qellib_debug3("start parsing policy box warden");
  if (p == nullptr) {
    qellib_debug("invalid parameters");
    return 1;
  }
  // The type is the caller's input, not part of the document. It is carried over the clean because
  // the image-only test on the rule lists depends on it.
  uint32_t type = p->policy_type;
  qellib_clean_policy(p);
  p->policy_type = type;
  if (text.empty()) {
    qellib_debug("invalid parameters");
    return 1;
  }
  cJSON* doc = cJSON_ParseWithLength(text.data(), text.size());
  const cJSON* obj = doc;
  // Of an array only the first element is read. An empty array gives a null child, which fails the
  // object test below.
  if (cJSON_IsArray(obj)) obj = obj->child;
  if (!cJSON_IsObject(obj)) {
    qellib_debug("invalid json file");
    cJSON_Delete(doc);
    return 1;
  }
  qellib_debug3("json file is vaild");
  // Set before the handlers run, so that a "disabled" member can still switch it off.
  p->enabled = 1;
  for (const ElementKey& e : kElements) {
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, e.key);
    if (m == nullptr) continue;
    qellib_debug3("%s", e.message);
    if (e.handler(m, p) != 0) qellib_debug3("policy element '%s' is invalid", e.key);
  }
  // One index for all the lists: if the first fills slots 0 to 2, the next starts at slot 3.
  uint32_t index = 0;
  for (const RuleListKey& rl : kRuleLists) {
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(obj, rl.key);
    if (m == nullptr) continue;
    qellib_debug3("%s", rl.message);
    if (!cJSON_IsArray(m)) {
      qellib_debug("policy element is invalid");
      continue;
    }
    if (rl.image_only && p->policy_type != QELLIB_POLICY_TYPE_IMAGE) {
      qellib_debug("not image policy");
      continue;
    }
    if (create_rule_bw(rl.key, m, p, rl.mode, &index) != 0) break;
  }
  // create_rule_bw only adds to the class counters, so this sum is right only if they stood at
  // zero before the first list. With 3 read-only and 2 block entries it gives 5, the number of
  // slots taken.
  p->nrules = p->n_allow_root_executables + p->n_allow_executables + p->n_exceptional_readonly_files +
              p->n_readonly_files + p->n_block_executables;
  cJSON_Delete(doc);
  qellib_debug3("end parsing policy box warden");
  return 0;
}

// Works like create_rule_bw: inbound and outbound rules share one array, and index is the next
// free slot over both calls. A full array is logged and returns 0; only a failed allocation
// returns 1.
int create_network_rule_bw(const cJSON* array, qellib_network_policy* np, uint8_t direction, int32_t* index) {
  qellib_debug3("number of rules %d", cJSON_GetArraySize(array));
  if (np->rules == nullptr) {
    np->rules = static_cast<qellib_net_rule*>(calloc(kNetworkPolicyRules, sizeof(qellib_net_rule)));
    if (np->rules == nullptr) {
      qellib_debug("error: failed allocate memory");
      return 1;
    }
  }
  int32_t stored = 0;
  for (const cJSON* m = array->child; m != nullptr; m = m->next) {
    if (*index >= kNetworkPolicyRules) {
      qellib_debug("error: too many network rules in '%s', %d of the %s list kept", np->name, stored,
                   direction == 0 ? "inbound" : "outbound");
      break;
    }
    qellib_net_rule& r = np->rules[*index];
    ++*index;
    ++stored;
    // The list decides the direction, whether or not the rule says allow.
    r.direction = direction;
    if (!cJSON_IsObject(m)) {
      qellib_debug("network rule %d is not an object; it matches nothing", *index - 1);
      // port_to is still 0 from the zeroed allocation, so setting the start alone makes the range
      // empty.
      r.port_from = 1;  // an empty range: no port matches
      continue;
    }
    const cJSON* allow = cJSON_GetObjectItemCaseSensitive(m, "allow");
    // Only a value that reads as exactly 1 allows: true and 1 do, while 2, false and the text
    // "true" do not. Without the member the field keeps its zero, so the rule does not allow.
    if (allow != nullptr) r.allow = int_view(allow) == 1 ? 1 : 0;
    const cJSON* res = cJSON_GetObjectItemCaseSensitive(m, "resource");
    if (cJSON_IsString(res) && res->valuestring != nullptr) {
      r.ip = strdup(res->valuestring);
      if (r.ip != nullptr) {
        char* slash = strchr(r.ip, '/');
        if (slash != nullptr) {
          r.mask = strdup(slash + 1);
          *slash = '\0';
        }
      }
    }
    read_port_range(cJSON_GetObjectItemCaseSensitive(m, "port_range"), r);
  }
  // The index is the total over both lists, so this is an assignment, not an addition: after 2
  // inbound rules and 3 outbound ones it goes from 2 to 5.
  np->nrules = *index;
  return 0;
}

// Returns a new policy that the caller owns, or null when its memory cannot be had. An element
// that is null or not an object still gives a policy, with the defaults and no rules;
// parse_firewall relies on this for a document that does not parse.
qellib_network_policy* parse_network_policy_element(const cJSON* element) {
  qellib_debug3("start parsing network policy element box warden");
  auto* np = static_cast<qellib_network_policy*>(calloc(1, sizeof(qellib_network_policy)));
  if (np == nullptr) {
    qellib_debug("error: failed allocate memory");
    return nullptr;
  }
  np->enforce = 1;
  if (cJSON_IsObject(element)) {
    qellib_debug3("json file is vaild");
    const cJSON* v;
    if ((v = cJSON_GetObjectItemCaseSensitive(element, "name")) != nullptr) copy_text(np->name, sizeof np->name, v);
    if ((v = cJSON_GetObjectItemCaseSensitive(element, "type")) != nullptr) copy_text(np->type, sizeof np->type, v);
    if ((v = cJSON_GetObjectItemCaseSensitive(element, "block_icmp_ping")) != nullptr)
      np->block_icmp_ping = static_cast<uint8_t>(int_view(v));
    // Enforcing is the default, and a present member turns it off when it reads as 0. By int_view
    // that includes a text or a JSON null, not just false and 0.
    if ((v = cJSON_GetObjectItemCaseSensitive(element, "enforce")) != nullptr && int_view(v) == 0) np->enforce = 0;
    int32_t index = 0;
    if ((v = cJSON_GetObjectItemCaseSensitive(element, "inbound_networks")) != nullptr && cJSON_IsArray(v))
      create_network_rule_bw(v, np, 0, &index);
    if ((v = cJSON_GetObjectItemCaseSensitive(element, "outbound_networks")) != nullptr && cJSON_IsArray(v))
      create_network_rule_bw(v, np, 1, &index);
  }
  // Filled in last, so it covers a missing type as well as an empty one.
  if (np->type[0] == '\0') (void)copy_bounded(np->type, sizeof np->type, "access.control");
  qellib_debug3("end parsing network policy element box warden");
  return np;
}

// Appends to the list and keeps what it already holds. An array adds one policy for each element,
// and so none when it is empty; any other document, even one that fails to parse, adds one. Only
// an empty text returns 1.
int parse_firewall(std::string_view text, qellib_network_policy_list& list) {
  qellib_debug3("start parsing network policy list box warden");
  if (text.empty()) {
    qellib_debug("invalid parameters");
    return 1;
  }
  cJSON* doc = cJSON_ParseWithLength(text.data(), text.size());
  auto append = [&](const cJSON* e) {
    qellib_network_policy* np = parse_network_policy_element(e);
    if (np == nullptr) return;
    // Once the node exists the list owns the policy; until then it has to be freed here. The tail
    // is null for an empty list, which is why the first node also becomes the head.
    LIST_node* node = LIST_add(list.tail, np);
    if (node == nullptr) {
      qellib_free_network_policy(np);
      return;
    }
    if (list.head == nullptr) list.head = node;
    list.tail = node;
    ++list.count;
  };
  if (doc == nullptr) qellib_debug("firewall is not valid JSON: one empty network policy is listed");
  if (cJSON_IsArray(doc)) {
    for (const cJSON* e = doc->child; e != nullptr; e = e->next) append(e);
  } else {
    append(doc);
  }
  cJSON_Delete(doc);
  qellib_debug3("end parsing network policy list box warden");
  return 0;
}

// Reads, parses and lists one profile. A 1 is returned for an unknown type, a path that does not
// fit, a file that cannot be loaded or a failed allocation, and in those cases no policy is added.
int read_boxwarden_profile_at(const char* root, int policy_type) {
  qellib_debug3("qellib_read_policy_for_box_warden");
  const char* file = nullptr;
  if (policy_type == QELLIB_POLICY_TYPE_IMAGE)
    file = "policy.json";
  else if (policy_type == QELLIB_POLICY_TYPE_RUNTIME)
    file = "rtpolicy.json";
  if (file == nullptr) {
    qellib_debug("error: invalid policy type");
    return 1;
  }
  char path[kPathBuf];
  if (!format_bounded(path, sizeof path, "%s/policy/%s", root, file)) return 1;
  char mode = '1';
  boxwarden_read_acl_policy_mode_at(root, &mode);
  char* data = nullptr;
  size_t size = 0;
  if (qellib_load_file(path, &data, &size) != 0) return 1;
  auto* p = static_cast<qellib_policy*>(calloc(1, sizeof(qellib_policy)));
  if (p == nullptr) {
    free(data);
    return 1;
  }
  p->policy_type = static_cast<uint32_t>(policy_type);
  parse_boxwarden_profile(std::string_view(data, size), p);
  // The parser copies each text it keeps, so the policy holds no pointer into this buffer.
  free(data);
  qellib_extend_policy_rules(p);
  // From here on the list owns the policy, and p is only borrowed for the settings below. If
  // appending fails, it is still ours to free.
  if (!policy_list_append(pstate().policies, p)) {
    qellib_free_policy(p);
    return 1;
  }
  if (mode == '0')
    p->mode = QELLIB_MODE_AUDIT_ONLY;
  else
    apply_enforce_rule(p, "error: wrong value of profile enforce = %d");
  (void)copy_bounded(p->type, sizeof p->type,
               policy_type == QELLIB_POLICY_TYPE_RUNTIME ? "runtime.policy" : "security.profile");
  // A second pointer to the policy the list owns, not a copy: it must not be freed on its own, and
  // it dangles if the list entry goes first. A later image profile replaces it.
  if (policy_type == QELLIB_POLICY_TYPE_IMAGE) pstate().image_profile = p;
  return 0;
}

// A firewall file that cannot be loaded is not an error: no policy is added, but the mode is still
// read and applied. Only a path that does not fit returns 1.
int read_boxwarden_firewall_at(const char* root) {
  qellib_debug3("qellib_read_network_policy_for_box_warden");
  char path[kPathBuf];
  if (!format_bounded(path, sizeof path, "%s/policy/firewall.json", root)) return 1;
  char* data = nullptr;
  size_t size = 0;
  if (qellib_load_file(path, &data, &size) == 0) {
    parse_firewall(std::string_view(data, size), pstate().network_policies);
    free(data);
  }
  // The mode is passed on after the parse, when the new policies are already in the list. '1'
  // stands if the reader leaves the variable alone.
  char mode = '1';
  boxwarden_read_acl_policy_mode_at(root, &mode);
  qellib_set_network_policies_mode(mode);
  return 0;
}

}  // namespace qel

using namespace qel;

extern "C" {

QEL_API int qellib_read_policy_for_box_warden(int policy_type) {
  return read_boxwarden_profile_at(kRuntimeRoot, policy_type);
}

QEL_API int qellib_read_network_policy_for_box_warden(void) { return read_boxwarden_firewall_at(kRuntimeRoot); }

QEL_API int qellib_parse_policy_box_warden(const char* text, size_t size, qellib_policy* policy) {
  if (text == nullptr || size == 0 || policy == nullptr) {
    qellib_debug("invalid parameters");
    return 1;
  }
  // The text ends at its first zero byte or at size, whichever comes first, so a caller may pass
  // the size of a whole buffer: "{}" in a 64-byte array is parsed as 2 characters.
  return parse_boxwarden_profile(std::string_view(text, strnlen(text, size)), policy);
}

// The list must be valid on entry, either zeroed or filled by an earlier call, because its head,
// tail and count are read and extended. The caller owns the policies that are added.
QEL_API int qellib_parse_policy_network_list_box_warden(const char* text, size_t size,
                                                        qellib_network_policy_list* list) {
  if (text == nullptr || size == 0 || list == nullptr) {
    qellib_debug("invalid parameters");
    return 1;
  }
  return parse_firewall(std::string_view(text, strnlen(text, size)), *list);
}

}  // extern "C"
