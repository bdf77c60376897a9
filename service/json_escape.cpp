// Writing a text as the contents of a JSON string (RFC 8259).
//
// Most result text needs no escape at all, so both passes look at eight bytes
// at once and copy or skip a word that holds nothing to escape. The bytes of
// the other words go through a table, without a branch on each byte.
#include "json_escape.h"

#include <stdint.h>
#include <string.h>

namespace {

// For each byte, what it is written as (padded to eight bytes, so that it is
// copied in one move) and how many of those bytes count.
struct EscapeTable {
  char text[256][8];
  unsigned char length[256];
};

constexpr EscapeTable makeEscapeTable() {
  EscapeTable table{};
  const char hex[] = "0123456789abcdef";
  for (int c = 0; c < 256; ++c) {
    char letter = 0;
    switch (c) {
      case '"':
        letter = '"';
        break;
      case '\\':
        letter = '\\';
        break;
      case '\b':
        letter = 'b';
        break;
      case '\f':
        letter = 'f';
        break;
      case '\n':
        letter = 'n';
        break;
      case '\r':
        letter = 'r';
        break;
      case '\t':
        letter = 't';
        break;
      default:
        if (c < 0x20) letter = 'u';
    }
    char* text = table.text[c];
    if (letter == 0) {
      text[0] = static_cast<char>(c);
      table.length[c] = 1;
    } else if (letter != 'u') {
      text[0] = '\\';
      text[1] = letter;
      table.length[c] = 2;
    } else {
      text[0] = '\\';
      text[1] = 'u';
      text[2] = '0';
      text[3] = '0';
      text[4] = hex[c >> 4];
      text[5] = hex[c & 0xF];
      table.length[c] = 6;
    }
  }
  return table;
}

constexpr EscapeTable kEscapes = makeEscapeTable();

const uint64_t kOnes = 0x0101010101010101u;
const uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
const uint64_t kHigh = 0x8080808080808080u;

// The eight bytes at `s` as one number (the compiler makes this one load).
uint64_t loadWord(const unsigned char* s) {
  uint64_t word;
  memcpy(&word, s, sizeof(word));
  return word;
}

// The high bit of each byte of the result is set exactly where that byte of
// `word` is zero. No carry crosses from one byte to the next, so the flags are
// exact.
uint64_t zeroBytes(uint64_t word) {
  return ~(((word & kLow7) + kLow7) | word) & kHigh;
}

// The same for the bytes below 0x20, the control characters.
uint64_t controlBytes(uint64_t word) {
  return ~(((word & kLow7) + kOnes * (0x80 - 0x20)) | word) & kHigh;
}

// The same for every byte that needs an escape: a control character, a
// double quote or a backslash.
uint64_t bytesToEscape(uint64_t word) {
  return controlBytes(word) | zeroBytes(word ^ (kOnes * '"')) |
         zeroBytes(word ^ (kOnes * '\\'));
}

// Number of bytes flagged by one of the functions above.
size_t countFlags(uint64_t flags) {
  return static_cast<size_t>(((flags >> 7) * kOnes) >> 56);
}

}  // namespace

size_t escapedJsonLength(const char* text) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t n = strlen(text);
  // Counted in 64 bits, which six bytes for each byte of any text in memory
  // cannot overflow: where size_t has 32 bits, a text of some 716 MB already
  // needs more than it holds.
  uint64_t length = 0;
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t word = loadWord(s + i);
    // One more byte for each escape; those of the form \u00XX, only for
    // control characters, need a closer look.
    length += 8 + countFlags(bytesToEscape(word));
    if (controlBytes(word) != 0) {
      for (size_t k = 0; k < 8; ++k) {
        if (kEscapes.length[s[i + k]] == 6) length += 4;
      }
    }
  }
  for (; i < n; ++i) length += kEscapes.length[s[i]];
  return length > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(length);
}

size_t escapeJson(const char* text, char* out) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  size_t n = strlen(text);
  char* p = out;
  size_t i = 0;
  // Each byte is written with a move of eight bytes, of which only its own
  // count; the rest is written over next. While two words or more are left,
  // each byte of the first is followed by at least eight more bytes of text,
  // so by at least eight bytes of output, and those moves stay inside `out`.
  for (; n - i >= 16; i += 8) {
    const unsigned char* word = s + i;
    if (bytesToEscape(loadWord(word)) == 0) {
      memcpy(p, word, 8);
      p += 8;
      continue;
    }
    // A copy of its own, which the writes through `p` cannot alias, so the
    // bytes need not be read again after each write.
    unsigned char bytes[8];
    memcpy(bytes, word, 8);
    for (size_t k = 0; k < 8; ++k) {
      memcpy(p, kEscapes.text[bytes[k]], 8);
      p += kEscapes.length[bytes[k]];
    }
  }
  for (; i < n; ++i) {
    const char* escape = kEscapes.text[s[i]];
    for (size_t k = 0; k < kEscapes.length[s[i]]; ++k) *p++ = escape[k];
  }
  return static_cast<size_t>(p - out);
}
