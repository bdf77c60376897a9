// Writing a text as the contents of a JSON string (RFC 8259).
#ifndef KELVRA_SERVICE_JSON_ESCAPE_H_
#define KELVRA_SERVICE_JSON_ESCAPE_H_

#include <stddef.h>

// Number of bytes that escapeJson writes for the NUL-terminated `text`
// (without a terminator), or SIZE_MAX when that number does not fit size_t.
size_t escapedJsonLength(const char* text);

// Writes `text` escaped into `out`, which must hold escapedJsonLength(text)
// bytes; writes no terminator and returns the number of bytes written.
// A double quote and a backslash get a backslash before them, the control
// characters U+0000..U+001F become \b \f \n \r \t or \u00XX; every other
// byte, those of multi-byte UTF-8 characters included, is copied unchanged.
size_t escapeJson(const char* text, char* out);

#endif  // KELVRA_SERVICE_JSON_ESCAPE_H_
