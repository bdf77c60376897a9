// Fuzzes the service's UTF-16 to UTF-8 conversion against the engine's own
// (JSStringGetUTF8CString): on any string, the same bytes, the same length,
// the same stop at an unpaired surrogate. The first byte picks the kind of
// string: the rest taken as UTF-16 code units (two bytes each, any value), or
// as characters of one byte each, which the engine holds in a one-byte form.
#include <JavaScriptCore/JavaScript.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "utf16.h"

namespace {

// A string that the engine keeps one byte a character: joined from its
// one-character strings, as a script would make it.
JSStringRef makeOneByteString(JSGlobalContextRef context, const uint8_t* data,
                              size_t size) {
  static JSObjectRef join = nullptr;
  if (join == nullptr) {
    JSStringRef source = JSStringCreateWithUTF8CString(
        "(function (codes) { return codes.map("
        "c => String.fromCharCode(c)).join(''); })");
    JSValueRef function =
        JSEvaluateScript(context, source, nullptr, nullptr, 1, nullptr);
    JSStringRelease(source);
    join = JSValueToObject(context, function, nullptr);
    JSValueProtect(context, join);
  }
  std::vector<JSValueRef> codes(size);
  for (size_t i = 0; i < size; ++i)
    codes[i] = JSValueMakeNumber(context, data[i]);
  JSValueRef array = JSObjectMakeArray(context, size, codes.data(), nullptr);
  JSValueRef result =
      JSObjectCallAsFunction(context, join, nullptr, 1, &array, nullptr);
  return JSValueToStringCopy(context, result, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
  if (size == 0) return 0;
  JSStringRef string;
  if (data[0] & 1) {
    string = makeOneByteString(context, data + 1, size - 1);
  } else {
    std::vector<JSChar> units((size - 1) / 2);
    for (size_t i = 0; i < units.size(); ++i) {
      units[i] = static_cast<JSChar>(data[1 + 2 * i] | data[2 + 2 * i] << 8);
    }
    string = JSStringCreateWithCharacters(units.data(), units.size());
  }
  if (string == nullptr) abort();

  size_t count = JSStringGetLength(string);
  std::vector<char> expected(JSStringGetMaximumUTF8CStringSize(string));
  size_t written =
      JSStringGetUTF8CString(string, expected.data(), expected.size());
  // The engine counts its terminator.
  if (written == 0 || expected[written - 1] != '\0') abort();

  std::vector<char> actual(3 * count + 1);
  const uint16_t* units =
      reinterpret_cast<const uint16_t*>(JSStringGetCharactersPtr(string));
  size_t length =
      count == 0 ? 0 : convertUtf16ToUtf8(units, count, actual.data());
  if (length != written - 1) abort();
  if (memcmp(actual.data(), expected.data(), length) != 0) abort();
  JSStringRelease(string);
  return 0;
}
