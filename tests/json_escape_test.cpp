// Tests of JSON string escaping: exact escapes, and every escaped text parses
// back to the original.
#include "json_escape.h"

#include <gtest/gtest.h>

#include <string>

#include "json_reader.h"

namespace {

std::string escape(const std::string& text) {
  std::string out(escapedJsonLength(text.c_str()), '\0');
  size_t written = escapeJson(text.c_str(), &out[0]);
  EXPECT_EQ(out.size(), written);
  return out;
}

TEST(JsonEscape, WritesTheStandardEscapes) {
  const struct {
    std::string text;
    std::string escaped;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir", "C:\\\\dir"},
      {"a\nb\tc\rd\be\ff", "a\\nb\\tc\\rd\\be\\ff"},
      {"\x01\x1f", "\\u0001\\u001f"},
      {"/ and \x7f stay", "/ and \x7f stay"},
      {"\xF0\x9F\x9A\x80 \xC3\xA9", "\xF0\x9F\x9A\x80 \xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.escaped, escape(c.text));
  }
}

TEST(JsonEscape, EveryControlCharacterParsesBack) {
  std::string text;
  for (int c = 1; c < 0x80; ++c) text += static_cast<char>(c);
  text += "\xE2\x82\xAC\xF0\x9F\x9A\x80";
  std::string parsed;
  ASSERT_TRUE(
      readJsonStringMember("{\"r\": \"" + escape(text) + "\"}", "r", &parsed));
  EXPECT_EQ(text, parsed);
}

}  // namespace
