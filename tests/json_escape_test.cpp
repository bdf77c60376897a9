// Tests of JSON string escaping: exact escapes, and every escaped text parses
// back to the original.
#include "json_escape.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "json_escape_reference.h"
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

// Six bytes for each of these control characters: where size_t has 32 bits,
// the escaped length of a text of some 716 MB exceeds it, and must not wrap
// to a small one that a reply buffer would be sized from.
TEST(JsonEscape, EscapedLengthBeyondSizeTIsSizeMax) {
  if (sizeof(size_t) > 4) {
    GTEST_SKIP() << "no text in memory has an escaped length beyond a "
                    "64-bit size_t";
  }
  const size_t length = SIZE_MAX / 6 + 1;
  char* text = static_cast<char*>(malloc(length + 1));
  ASSERT_NE(nullptr, text) << "no room for a text of " << length << " bytes";
  memset(text, '\x01', length);
  text[length] = '\0';
  EXPECT_EQ(SIZE_MAX, escapedJsonLength(text));
  free(text);
}

// Both passes go a word of eight bytes at a time and then byte by byte at the
// end: every kind of byte, at every place in texts around those lengths.
TEST(JsonEscape, EscapesAtEveryPlaceOfTheWords) {
  const char* kinds[] = {"\"", "\\", "\n", "\x01", "\x1f", "\xC3\xA9", "/"};
  for (size_t length = 1; length <= 26; ++length) {
    for (size_t at = 0; at < length; ++at) {
      for (const char* kind : kinds) {
        std::string text(length, 'a');
        text.replace(at, 1, kind);
        SCOPED_TRACE(testing::Message() << length << " bytes, " << at);
        EXPECT_EQ(referenceEscapeJson(text), escape(text));
        // And all of a word to escape, the longest escape at its end.
        std::string dense(length, '"');
        dense[at] = '\x02';
        EXPECT_EQ(referenceEscapeJson(dense), escape(dense));
      }
    }
  }
}

}  // namespace
