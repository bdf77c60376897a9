// Tests of the UTF-16 to UTF-8 conversion: exact bytes at every edge, and the
// same bytes as the engine's own conversion.
#include "utf16.h"

#include <JavaScriptCore/JavaScript.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Holds the converter to literal bytes, and JavaScriptCore's own result for the same units to
// those bytes too. The buffer has three bytes per unit, which covers the worst case: a unit
// outside a surrogate pair takes at most three, and a pair takes four of its six. The returned
// length then cuts off the unused tail.
std::string convert(const std::vector<uint16_t>& units) {
  std::string out(3 * units.size(), '\0');
  size_t length = convertUtf16ToUtf8(units.data(), units.size(), &out[0]);
  EXPECT_LE(length, out.size());
  out.resize(length);
  return out;
}

// The engine's conversion of the same units, up to the terminator it writes.
std::string engineConvert(const std::vector<uint16_t>& units) {
  JSStringRef string = JSStringCreateWithCharacters(
      reinterpret_cast<const JSChar*>(units.data()), units.size());
  // The maximum size counts the terminating zero, and so does the returned length, hence the minus
  // one below. Passing that length keeps a U+0000 inside the text from ending the string.
  std::vector<char> buffer(JSStringGetMaximumUTF8CStringSize(string));
  size_t written = JSStringGetUTF8CString(string, buffer.data(), buffer.size());
  JSStringRelease(string);
  EXPECT_GT(written, 0u);
  if (written == 0) return "<nothing>";
  return std::string(buffer.data(), written - 1);
}

// Widens each char to one unit, so the text has to be ASCII: a byte above 0x7F would be
// sign-extended where char is signed.
std::vector<uint16_t> units(const std::string& ascii) {
  return std::vector<uint16_t>(ascii.begin(), ascii.end());
}

std::vector<uint16_t> join(std::vector<uint16_t> a,
                           const std::vector<uint16_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(Utf16, ConvertsEveryEdgeLikeTheEngine) {
  // Prefixes that place the next unit around a 16-unit boundary: after x15 a pair has its lead at
  // index 15 and its trail at 16, and after x40 the lead comes eight units past the second full
  // block.
  const std::string x15(15, 'x');
  const std::string x16(16, 'x');
  const std::string x40(40, 'x');
  const struct {
    const char* name;
    std::vector<uint16_t> units;
    std::string utf8;
  } cases[] = {
      {"empty", {}, ""},
      {"ascii", units("let x = 42;"), "let x = 42;"},
      {"U+0000 is a zero byte and the text goes on",
       {'a', 0, 'b'},
       std::string("a\0b", 3)},
      {"last one-byte and first two-byte", {0x7F, 0x80}, "\x7F\xC2\x80"},
      {"last two-byte and first three-byte",
       {0x7FF, 0x800},
       "\xDF\xBF\xE0\xA0\x80"},
      {"around the surrogates",
       {0xD7FF, 0xE000, 0xFFFF},
       "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
      {"pairs",
       {0xD800, 0xDC00, 0xD83D, 0xDE80, 0xDBFF, 0xDFFF},
       "\xF0\x90\x80\x80\xF0\x9F\x9A\x80\xF4\x8F\xBF\xBF"},
      {"lead at the end stops", {'a', 0xD800}, "a"},
      {"lead before a non-trail stops", {'a', 0xD800, 'b', 'c'}, "a"},
      {"lead before a lead stops", {'a', 0xDBFF, 0xD800, 0xDC00}, "a"},
      {"lone trail stops", {'x', 0xDC00, 'y'}, "x"},
      {"trail first stops", {0xDFFF, 'a'}, ""},
      {"a block of ASCII, then two-byte", join(units(x16), {0xE9, 'z'}),
       x16 + "\xC3\xA9z"},
      {"two-byte at the end of the first block", join(units(x15), {0xE9}),
       x15 + "\xC3\xA9"},
      {"pair across a block boundary", join(units(x15), {0xD83D, 0xDE80, 'z'}),
       x15 + "\xF0\x9F\x9A\x80z"},
      {"unpaired lead after blocks of ASCII", join(units(x40), {0xD800, 'z'}),
       x40},
      {"U+0000 inside a block of ASCII",
       join(units(x15), join({0}, units(x16))),
       x15 + std::string(1, '\0') + x16},
  };
  for (const auto& c : cases) {
    // Names the case in a failure, since the loop shares its two checks.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.utf8, convert(c.units));
    EXPECT_EQ(c.utf8, engineConvert(c.units));
  }
}

}  // namespace
