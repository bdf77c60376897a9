// Tests of the UTF-8 well-formedness check.
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs the UTF-8 check over a table of short byte strings, each with the verdict expected for it.
// The accepted cases include the limits of the valid ranges, and the rejected ones include values
// just past them and broken sequences.
struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

TEST(Utf8, AcceptsWellFormedAndRejectsEveryIllFormedKind) {
  // Three rejected cases, decoded: E0 9F BF would give 0x7FF, which fits in two bytes; ED A0 80
  // gives 0xD800, a surrogate; F4 90 80 80 gives 0x110000, one past the last code point.
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii", "let x = 42; x", true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x9A\x80", true},
      {"lowest three-byte after E0", "\xE0\xA0\x80", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
      {"lone FF", "\xFF", false},
      {"lone continuation", "\x80", false},
      {"stray continuation after ascii", "a\xBF", false},
      {"C0 overlong", "\xC0\xAF", false},
      {"C1 overlong", "\xC1\xBF", false},
      {"E0 overlong", "\xE0\x9F\xBF", false},
      {"F0 overlong", "\xF0\x8F\xBF\xBF", false},
      {"encoded high surrogate", "\xED\xA0\x80", false},
      {"encoded low surrogate", "\xED\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"missing continuation", "\xE2\x82x", false},
      {"cut off at the end", "ok \xF0\x9F\x9A", false},
      {"two-byte cut off", "\xC3", false},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.valid, isValidUtf8(c.bytes.data(), c.bytes.size()));
  }
}

}  // namespace
