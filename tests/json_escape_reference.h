// Test helper: JSON string escaping written plainly, one byte at a time, as
// the reference that the service's escaping must match byte for byte.
#ifndef KELVRA_TESTS_JSON_ESCAPE_REFERENCE_H_
#define KELVRA_TESTS_JSON_ESCAPE_REFERENCE_H_

#include <stdio.h>

#include <string>

// The escaped form of `text` up to its first zero byte: a backslash before
// a double quote or a backslash, \b \f \n \r \t, \u00xx for the other
// control characters, every other byte unchanged.
inline std::string referenceEscapeJson(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c == 0) break;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char escape[7];
          snprintf(escape, sizeof(escape), "\\u%04x", c);
          out += escape;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

#endif  // KELVRA_TESTS_JSON_ESCAPE_REFERENCE_H_
