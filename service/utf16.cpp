// UTF-16 to UTF-8, with a fast path for runs of ASCII, which is what most
// results are.
#include "utf16.h"

#include <string.h>

namespace {

// Code units taken at once on the ASCII path; a loop the compiler can widen.
const size_t kBlock = 16;

bool isLeadSurrogate(uint16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isTrailSurrogate(uint16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

size_t convertUtf16ToUtf8(const uint16_t* units, size_t count, char* out) {
  char* p = out;
  size_t i = 0;
  while (i < count) {
    // Whole blocks of ASCII: one test for the block, then a plain narrowing
    // copy. Through copies of their own, which the writes through `p` cannot
    // alias, so that the compiler can widen both loops.
    while (count - i >= kBlock) {
      // Four code units a word, each in a 16-bit lane of its own whatever
      // the byte order.
      uint64_t words[kBlock / 4];
      memcpy(words, units + i, sizeof(words));
      uint64_t all = 0;
      for (size_t k = 0; k < kBlock / 4; ++k) all |= words[k];
      if ((all & 0xFF80FF80FF80FF80u) != 0) break;
      uint16_t block[kBlock];
      memcpy(block, units + i, sizeof(block));
      char narrow[kBlock];
      for (size_t k = 0; k < kBlock; ++k) {
        narrow[k] = static_cast<char>(block[k]);
      }
      memcpy(p, narrow, kBlock);
      p += kBlock;
      i += kBlock;
    }
    // One block at most, character by character.
    size_t end = count - i < kBlock ? count : i + kBlock;
    while (i < end) {
      uint32_t c = units[i];
      if (c < 0x80) {
        *p++ = static_cast<char>(c);
        ++i;
      } else if (c < 0x800) {
        *p++ = static_cast<char>(0xC0 | (c >> 6));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
        ++i;
      } else if (isLeadSurrogate(static_cast<uint16_t>(c))) {
        if (i + 1 == count || !isTrailSurrogate(units[i + 1])) {
          return static_cast<size_t>(p - out);
        }
        c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
        *p++ = static_cast<char>(0xF0 | (c >> 18));
        *p++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
        i += 2;
      } else if (isTrailSurrogate(static_cast<uint16_t>(c))) {
        return static_cast<size_t>(p - out);
      } else {
        *p++ = static_cast<char>(0xE0 | (c >> 12));
        *p++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
        ++i;
      }
    }
  }
  return static_cast<size_t>(p - out);
}
