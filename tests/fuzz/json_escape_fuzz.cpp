// Fuzzes the JSON escaping: every escaped text is the plain escaping's, byte
// for byte, and put in a JSON string it parses back (with the engine's JSON
// parser) to the original text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "json_escape.h"
#include "json_escape_reference.h"
#include "json_reader.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The escaping sees NUL-terminated result texts, which are UTF-8.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, strlen(text.c_str()));
  if (!isValidUtf8(text.data(), text.size())) return 0;

  size_t length = escapedJsonLength(text.c_str());
  std::string escaped(length, '\0');
  if (escapeJson(text.c_str(), &escaped[0]) != length) abort();
  // The same bytes as the plain escaping, byte by byte.
  if (escaped != referenceEscapeJson(text)) abort();
  // No raw control character, quote or lone backslash may be left.
  for (size_t i = 0; i < length; ++i) {
    if (static_cast<unsigned char>(escaped[i]) < 0x20) abort();
  }
  std::string parsed;
  if (!readJsonStringMember("{\"r\": \"" + escaped + "\"}", "r", &parsed)) {
    abort();
  }
  if (parsed != text) abort();
  return 0;
}
