// Image profile reader: any bytes parse without reading past the data, the
// record keeps its limits and invariants, and a profile that the tool can
// describe without problems is written back to exactly the same bytes.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "policy/image_profile.h"
#include "tools/qelpolicy/profile_desc.h"

namespace {

void format_note(void* ctx, uint64_t offset, const char* text) {
  // Every finding is a terminated text about a position inside the data
  // (or just past it, for "the file ends here").
  size_t size = *static_cast<size_t*>(ctx);
  if (offset > size || strlen(text) > 255) abort();
}

void check_record(const qellib_policy& p) {
  if (p.nrules > qel::kProfileMaxRules || (p.nrules != 0) != (p.rules != nullptr)) abort();
  for (uint32_t i = 0; i < p.nrules; ++i) {
    const qellib_rule& r = p.rules[i];
    if (r.path == nullptr || r.path[0] == '\0' || r.epath != nullptr) abort();
    if (r.kind != 'f' && r.kind != 'd' && r.kind != '*') abort();
    if (r.digest != nullptr && r.kind != 'f') abort();
    if (r.size < qel::kProfileRuleHead) abort();
  }
  if (p.ncaps < 0 || p.ncaps > static_cast<int32_t>(qel::kProfileMaxCaps)) abort();
  for (int32_t i = 0; i < p.ncaps; ++i)
    if (p.drop_capabilities[i] == nullptr || p.drop_capabilities[i][0] == '\0') abort();
  if (strnlen(p.short_name, sizeof p.short_name) == sizeof p.short_name) abort();
  if (strnlen(p.type, sizeof p.type) == sizeof p.type) abort();
  if (strnlen(p.name, sizeof p.name) == sizeof p.name) abort();
  if (p.allow_users != nullptr) (void)strlen(p.allow_users);
}

}  // namespace

// The entry point libFuzzer calls with each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size heap copy, so that any read past the end is caught.
  char* copy = static_cast<char*>(malloc(size == 0 ? 1 : size));
  if (size > 0) memcpy(copy, data, size);
  std::string_view bytes(copy, size);

  qellib_policy p{};
  qel::ProfileNotes notes{format_note, &size};
  if (qel::parse_image_profile(bytes, &p, notes) == 0) {
    check_record(p);
  } else {
    qellib_policy zero{};
    if (memcmp(&p, &zero, sizeof p) != 0) abort();
  }
  qel::release_image_profile(&p);

  // The exported wrapper takes the same road.
  qellib_policy q{};
  if (qellib_parse_policy(copy, size, &q) == 0) check_record(q);
  qel::release_image_profile(&q);

  qelpolicy::Problems problems;
  cJSON* desc = qelpolicy::describe_profile(bytes, &problems);
  if (desc != nullptr && problems.empty()) {
    std::string again;
    qelpolicy::Problems write_problems;
    if (!qelpolicy::profile_from_description(desc, &again, &write_problems)) abort();
    if (again != bytes) abort();
  }
  cJSON_Delete(desc);
  free(copy);
  return 0;
}
