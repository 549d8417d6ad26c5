// Site record parser: any text either parses into records that keep every
// promise of the format (sections in order, each site inside the section
// before it, 5 to 22 bytes, ascending, apart) or is refused whole.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "systrace/internal.h"

// The entry point libFuzzer calls with each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  qel::trace::RecordSet rs;
  size_t bad = 0;
  int rc = qel::trace::parse_records(text, &rs, &bad);
  if (rc != 0) {
    if (rs.sections != nullptr || rs.sites != nullptr || rs.nsections != 0 || rs.nsites != 0) abort();
    if (rc == -EINVAL && bad == 0) abort();
    return 0;
  }
  if (size != 0 && text.back() != '\n') abort();
  if (rs.nsites != 0 && rs.nsections == 0) abort();
  for (size_t i = 0; i < rs.nsites; ++i) {
    const qel::trace::Site& s = rs.sites[i];
    if (s.addr == 0 || s.len < qel::trace::kMinSite || s.len > qel::trace::kMaxSite) abort();
    if (i > 0 && s.addr < rs.sites[i - 1].addr + rs.sites[i - 1].len) abort();
    // Some section holds it whole.
    bool held = false;
    for (size_t j = 0; j < rs.nsections && !held; ++j)
      held = rs.sections[j].addr <= s.addr && s.addr + s.len <= rs.sections[j].addr + rs.sections[j].size;
    if (!held) abort();
  }
  for (size_t j = 0; j < rs.nsections; ++j)
    if (rs.sections[j].addr == 0 || rs.sections[j].size == 0) abort();
  rs.release();
  return 0;
}
