// Writing a text as the contents of a JSON string (RFC 8259).
#include "json_escape.h"

#include <stdint.h>

namespace {

// The short escape's letter for a control character, or 0 where the
// standard has none and \u00XX is used.
char shortEscape(unsigned char c) {
  switch (c) {
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    default:
      return 0;
  }
}

}  // namespace

size_t escapedJsonLength(const char* text) {
  size_t length = 0;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
       *s != 0; ++s) {
    size_t n = 1;
    if (*s == '"' || *s == '\\') {
      n = 2;
    } else if (*s < 0x20) {
      n = shortEscape(*s) != 0 ? 2 : 6;
    }
    // Where size_t has 32 bits, a text of some 716 MB can need more.
    if (length > SIZE_MAX - n) return SIZE_MAX;
    length += n;
  }
  return length;
}

size_t escapeJson(const char* text, char* out) {
  static const char kHex[] = "0123456789abcdef";
  char* p = out;
  for (const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
       *s != 0; ++s) {
    unsigned char c = *s;
    if (c == '"' || c == '\\') {
      *p++ = '\\';
      *p++ = static_cast<char>(c);
    } else if (c < 0x20) {
      char letter = shortEscape(c);
      *p++ = '\\';
      if (letter != 0) {
        *p++ = letter;
      } else {
        *p++ = 'u';
        *p++ = '0';
        *p++ = '0';
        *p++ = kHex[c >> 4];
        *p++ = kHex[c & 0xF];
      }
    } else {
      *p++ = static_cast<char>(c);
    }
  }
  return static_cast<size_t>(p - out);
}
