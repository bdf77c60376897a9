// Test helper: reads a member of a JSON text with the engine's own JSON
// parser, so replies are checked by a parser that is not ours.
#ifndef KELVRA_TESTS_JSON_READER_H_
#define KELVRA_TESTS_JSON_READER_H_

#include <JavaScriptCore/JavaScript.h>

#include <mutex>
#include <string>

// Parses `json` and stores its string member `name` in `*value`. Returns
// false when the text is not JSON or the member is not a string.
inline bool readJsonStringMember(const std::string& json, const char* name,
                                 std::string* value) {
  static JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
  // The engine is not to be entered by many client threads at once (see the
  // bridge).
  static std::mutex turn;
  std::lock_guard<std::mutex> hold(turn);
  JSStringRef text = JSStringCreateWithUTF8CString(json.c_str());
  JSValueRef parsed = JSValueMakeFromJSONString(context, text);
  JSStringRelease(text);
  if (parsed == nullptr || !JSValueIsObject(context, parsed)) return false;
  JSStringRef key = JSStringCreateWithUTF8CString(name);
  JSValueRef member = JSObjectGetProperty(
      context, JSValueToObject(context, parsed, nullptr), key, nullptr);
  JSStringRelease(key);
  if (!JSValueIsString(context, member)) return false;
  // Through the engine's UTF-16 string: a NUL in the member survives.
  JSStringRef string = JSValueToStringCopy(context, member, nullptr);
  size_t capacity = JSStringGetMaximumUTF8CStringSize(string);
  std::string utf8(capacity, '\0');
  size_t written = JSStringGetUTF8CString(string, &utf8[0], capacity);
  JSStringRelease(string);
  utf8.resize(written > 0 ? written - 1 : 0);
  *value = utf8;
  return true;
}

#endif  // KELVRA_TESTS_JSON_READER_H_
