// Evaluation of script text in the shared engine context, and the outcome
// turned into UTF-8 text.
#include "bridge.h"

#include <JavaScriptCore/JavaScript.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "constants.h"
#include "utf16.h"
#include "utf8.h"

#ifdef KELVRA_HAVE_EXECUTION_TIME_LIMIT
// Exported by the engine library but left out of its public headers.
extern "C" {
typedef bool (*JSShouldTerminateCallback)(JSContextRef ctx, void* context);
void JSContextGroupSetExecutionTimeLimit(JSContextGroupRef group, double limit,
                                         JSShouldTerminateCallback callback,
                                         void* context);
}
#endif

namespace {

// Calls into the engine run one at a time, each evaluation together with the
// conversion of its outcome. The engine's own lock does not give that: it is
// let go between the evaluation and the conversion, so another caller's
// script could change what the outcome's text reads (a toString that reads a
// global, say) before it is converted. A thread waiting here has not entered
// the engine yet.
pthread_mutex_t engineTurn = PTHREAD_MUTEX_INITIALIZER;

const char kErrorPrefix[] = "Error: ";
const size_t kErrorPrefixLength = sizeof(kErrorPrefix) - 1;
const char kInvalidUtf8Message[] = "Error: Script is not valid UTF-8";
// For an outcome whose conversion throws a value that cannot be converted
// either.
const char kUnconvertibleMessage[] =
    "Error: The value cannot be converted to a string";

// Converts `string` to UTF-8 in a new heap buffer, with `prefix` (of
// `prefixLength` bytes) before it. The buffer is sized from the upper bound
// of three bytes a code unit, so one conversion always fits the whole text.
// The conversion is the service's own, from the engine's characters: the same
// bytes as the engine's JSStringGetUTF8CString, which costs several times as
// much per character. Null when out of memory.
char* copyUtf8(JSStringRef string, const char* prefix, size_t prefixLength) {
  static_assert(sizeof(JSChar) == sizeof(uint16_t), "JSChar is UTF-16");
  size_t count = JSStringGetLength(string);
  if (count > (SIZE_MAX - prefixLength - 1) / 3) return nullptr;
  char* text = static_cast<char*>(malloc(prefixLength + 3 * count + 1));
  if (text == nullptr) return nullptr;
  memcpy(text, prefix, prefixLength);
  size_t length = 0;
  if (count > 0) {
    // Text the engine holds in one byte per character is widened here, once.
    const uint16_t* units =
        reinterpret_cast<const uint16_t*>(JSStringGetCharactersPtr(string));
    length = convertUtf16ToUtf8(units, count, text + prefixLength);
  }
  // Also where the conversion stopped at an unpaired surrogate.
  text[prefixLength + length] = '\0';
  return text;
}

// The outcome `value` as text, with `prefix` before it. When the conversion
// itself throws (a Symbol, an object without toString, a throwing toString),
// the result is "Error: " and that exception's text instead.
char* describeValue(JSContextRef context, JSValueRef value, const char* prefix,
                    size_t prefixLength) {
  JSValueRef conversionError = nullptr;
  JSStringRef string = JSValueToStringCopy(context, value, &conversionError);
  if (string == nullptr) {
    JSValueRef secondError = nullptr;
    string = JSValueToStringCopy(context, conversionError, &secondError);
    if (string == nullptr) return strdup(kUnconvertibleMessage);
    prefix = kErrorPrefix;
    prefixLength = kErrorPrefixLength;
  }
  char* text = copyUtf8(string, prefix, prefixLength);
  JSStringRelease(string);
  return text;
}

}  // namespace

JSGlobalContextRef createGlobalContext() {
  JSGlobalContextRef context = JSGlobalContextCreate(nullptr);
#ifdef KELVRA_HAVE_EXECUTION_TIME_LIMIT
  // A null callback makes the engine terminate the script at the limit.
  JSContextGroupSetExecutionTimeLimit(JSContextGetGroup(context),
                                      kEvalTimeLimitSeconds, nullptr, nullptr);
#endif
  return context;
}

char* executeJavaScript(JSGlobalContextRef context, const char* script) {
  // The engine would silently treat malformed UTF-8 as an empty script and
  // report "undefined" as if it had run.
  if (!isValidUtf8(script, strlen(script))) return strdup(kInvalidUtf8Message);

  pthread_mutex_lock(&engineTurn);
  JSStringRef source = JSStringCreateWithUTF8CString(script);
  JSValueRef exception = nullptr;
  JSValueRef value =
      JSEvaluateScript(context, source, nullptr, nullptr, 1, &exception);
  JSStringRelease(source);

  char* text;
  if (exception != nullptr) {
    text = describeValue(context, exception, kErrorPrefix, kErrorPrefixLength);
  } else if (value == nullptr) {
    text = strdup("undefined");
  } else {
    text = describeValue(context, value, "", 0);
  }
  pthread_mutex_unlock(&engineTurn);
  return text;
}
