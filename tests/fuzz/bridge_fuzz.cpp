// Fuzzes the bridge with the real engine: any byte string, evaluated in the
// one shared context, gives a NUL-terminated UTF-8 text. A script that never
// ends is stopped by the evaluation time limit, so run this harness with a
// libFuzzer -timeout above that limit.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "bridge.h"
#include "utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static JSGlobalContextRef context = createGlobalContext();
  std::string script(reinterpret_cast<const char*>(data), size);
  char* result = executeJavaScript(context, script.c_str());
  if (result == nullptr) abort();
  size_t length = strlen(result);
  // The engine's conversion ends the text at an unpaired surrogate, so what
  // comes out is always well-formed.
  if (!isValidUtf8(result, length)) abort();
  free(result);
  return 0;
}
