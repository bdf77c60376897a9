// Fuzzes the UTF-8 check against a reference decoder written from the
// definition (code point arithmetic, not byte ranges).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "utf8.h"

namespace {

bool referenceIsValid(const uint8_t* s, size_t n) {
  size_t i = 0;
  while (i < n) {
    uint8_t c = s[i];
    size_t length;
    uint32_t point;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    // As i < n here, n - i cannot wrap, and a sequence cut off by the end is refused before its
    // missing bytes are read.
    if (n - i < length) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      point = (point << 6) | (s[i + k] & 0x3F);
    }
    // The smallest code point that needs each sequence length, indexed by that length; the first
    // two entries only fill the index. C0 80 decodes to 0, below 0x80, and E0 9F BF to 0x7FF,
    // below 0x800, so both are refused.
    const uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < shortest[length]) return false;            // overlong
    if (point >= 0xD800 && point <= 0xDFFF) return false;  // surrogate
    if (point > 0x10FFFF) return false;
    i += length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bool ours = isValidUtf8(reinterpret_cast<const char*>(data), size);
  if (ours != referenceIsValid(data, size)) abort();
  return 0;
}
