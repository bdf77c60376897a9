// The engine strings that the bridge makes are all released again, counted
// exactly: the build wraps the engine's string calls at link time, so every
// call the bridge makes comes through here first. A string left unreleased
// is memory that the service loses on every request, which no leak checker
// sees, since the engine's own allocations are out of its sight.
#include <JavaScriptCore/JavaScript.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <string>

#include "bridge.h"

namespace {

std::atomic<long> created(0);
std::atomic<long> released(0);

}  // namespace

extern "C" {
JSStringRef __real_JSStringCreateWithUTF8CString(const char* text);
JSStringRef __real_JSValueToStringCopy(JSContextRef context, JSValueRef value,
                                       JSValueRef* exception);
void __real_JSStringRelease(JSStringRef string);

JSStringRef __wrap_JSStringCreateWithUTF8CString(const char* text) {
  JSStringRef string = __real_JSStringCreateWithUTF8CString(text);
  if (string != nullptr) ++created;
  return string;
}

JSStringRef __wrap_JSValueToStringCopy(JSContextRef context, JSValueRef value,
                                       JSValueRef* exception) {
  JSStringRef string = __real_JSValueToStringCopy(context, value, exception);
  if (string != nullptr) ++created;
  return string;
}

void __wrap_JSStringRelease(JSStringRef string) {
  if (string != nullptr) ++released;
  __real_JSStringRelease(string);
}
}

namespace {

struct StringCase {
  const char* what;
  const char* script;
  // Strings that the evaluation makes: the source, and one for each
  // conversion of a value to text that succeeds.
  long strings;
};

// Every way an evaluation can end, each with the strings it must make; after
// each, none may be left.
TEST(BridgeStrings, EveryStringMadeIsReleased) {
  JSGlobalContextRef context = createGlobalContext();
  const StringCase cases[] = {
      {"a number", "6 * 7", 2},
      {"a long string", "'x'.repeat(5000)", 2},
      {"no completion value", "var defined = 1", 2},
      {"a thrown error", "throw new Error('e')", 2},
      {"a syntax error", "1 +", 2},
      {"a symbol, whose conversion throws", "Symbol('s')", 2},
      {"a conversion that throws what cannot be converted",
       "({toString() { throw Symbol(); }})", 1},
      {"a script that is not UTF-8", "'\xFF'", 0},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.what);
    long createdBefore = created, releasedBefore = released;
    free(executeJavaScript(context, c.script));
    EXPECT_EQ(c.strings, created - createdBefore) << "strings made";
    EXPECT_EQ(c.strings, released - releasedBefore) << "strings released";
  }
}

}  // namespace
