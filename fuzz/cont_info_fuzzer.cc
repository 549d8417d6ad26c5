// Container information parser: any text parses, and every value it reports
// is a non-empty piece of one line of the input.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "context/internal.h"

// The entry point libFuzzer calls with each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char* copy = static_cast<char*>(malloc(size == 0 ? 1 : size));
  if (size > 0) memcpy(copy, data, size);
  std::string_view text(copy, size);
  qel::ContInfoValues v;
  qel::parse_cont_info(text, &v);
  for (int k = 0; k < qel::kCiKeyCount; ++k) {
    std::string_view value = v.value[k];
    if (!v.present[k]) {
      if (!value.empty()) abort();
      continue;
    }
    if (value.empty() || value.data() < copy || value.data() + value.size() > copy + size) abort();
    if (value.find('\n') != std::string_view::npos || value.find('\0') != std::string_view::npos) abort();
    // The value follows "key=" in the text.
    size_t at = static_cast<size_t>(value.data() - copy);
    const char* key = qel::cont_info_key_name(k);
    size_t klen = strlen(key);
    if (at < klen + 1 || copy[at - 1] != '=' || memcmp(copy + at - 1 - klen, key, klen) != 0) abort();
  }
  free(copy);
  return 0;
}
