// Runtime policy loader: any document, in container and boxwarden mode, loads
// into a record (or is refused) without faults, and the record's counts
// agree with its rules. Also the policy-names splitter and the port parser.
#include <cjson/cJSON.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

#include "policy/internal.h"

namespace {

void check_policy(const qellib_policy* p) {
  uint32_t per_class[10] = {};
  for (uint32_t i = 0; i < p->nrules; ++i) {
    const qellib_rule& r = p->rules[i];
    if (r.path == nullptr || r.mode >= 10) abort();
    ++per_class[r.mode];
  }
  if (per_class[QELLIB_RULE_BLOCK_EXEC] != p->n_block_executables ||
      per_class[QELLIB_RULE_ALLOW_EXEC] != p->n_allow_executables ||
      per_class[QELLIB_RULE_ALLOW_ROOT_EXEC] != p->n_allow_root_executables ||
      per_class[QELLIB_RULE_READONLY] != p->n_readonly_files ||
      per_class[QELLIB_RULE_EXC_READONLY] != p->n_exceptional_readonly_files ||
      per_class[QELLIB_RULE_MONITORED] != p->n_monitored_files ||
      per_class[QELLIB_RULE_EXC_MONITORED] != p->n_exceptional_monitored_files)
    abort();
  if (strnlen(p->name, sizeof p->name) == sizeof p->name) abort();
  if (p->name[0] == '\0') abort();
}

}  // namespace

// The entry point libFuzzer calls with each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the mode, the rest is the document.
  qel::g_ctx.boxwarden = data[0] & 1u;
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t len = size - 1;

  cJSON* doc = cJSON_ParseWithLength(text, len);
  if (doc != nullptr) {
    // A root that does not exist: no mode file is found, nothing outside is read.
    qel::load_runtime_policy_at(doc, "/nonexistent-qellib-fuzz-root");
    qellib_set_controls_flag_according_to_policies();
    qel::for_each_policy(qel::pstate().policies, check_policy);
    qel::release_policies();
    cJSON_Delete(doc);
  }

  // The names splitter and the port parser over the same bytes as text.
  char* copy = static_cast<char*>(malloc(len + 1));
  memcpy(copy, text, len);
  copy[len] = '\0';
  LIST_node* names = nullptr;
  if (qellib_get_runtime_policy_names(copy, &names) == 0) {
    for (LIST_node* n = names; n != nullptr; n = n->next)
      if (n->data == nullptr) abort();
    LIST_freeAll(names, free);
  }
  uint16_t from = 0, to = 0;
  if (qel::parse_port_range(std::string_view(text, len), &from, &to) && (from == 0 || from > to)) abort();
  free(copy);
  qel::g_ctx.boxwarden = 0;
  return 0;
}
