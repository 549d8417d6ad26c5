// Static-executable classifier: any first bytes of any file give one of the
// kinds without reading past them, and the interpreter of a script is a
// terminated, blank-free piece of its first line.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "systrace/internal.h"

// The entry point libFuzzer calls with each input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  char* copy = static_cast<char*>(malloc(size == 0 ? 1 : size));
  if (size > 0) memcpy(copy, data, size);
  std::string_view head(copy, size);
  char interp[128];
  memset(interp, 0x7f, sizeof interp);
  // The file as long as what was read, and a longer one (only a head read).
  for (uint64_t file_size : {static_cast<uint64_t>(size), static_cast<uint64_t>(size) + 4096}) {
    qel::trace::ImageKind k = qel::trace::classify_image(head, file_size, interp, sizeof interp);
    if (k == qel::trace::ImageKind::kScript) {
      size_t n = strnlen(interp, sizeof interp);
      if (n == 0 || n == sizeof interp) abort();
      if (memchr(interp, ' ', n) != nullptr || memchr(interp, '\t', n) != nullptr ||
          memchr(interp, '\n', n) != nullptr)
        abort();
      if (size < 2 || copy[0] != '#' || copy[1] != '!') abort();
      if (memmem(copy, size < 128 ? size : 128, interp, n) == nullptr) abort();
    }
    if ((k == qel::trace::ImageKind::kStatic || k == qel::trace::ImageKind::kDynamic) &&
        (size < 64 || memcmp(copy, "\x7f" "ELF", 4) != 0))
      abort();
  }
  // A head longer than the file is never judged.
  if (size > 0 && qel::trace::classify_image(head, size - 1, interp, sizeof interp) != qel::trace::ImageKind::kOther)
    abort();
  free(copy);
  return 0;
}
