// The one place where the service talks to the JavaScript engine.
#ifndef KELVRA_SERVICE_BRIDGE_H_
#define KELVRA_SERVICE_BRIDGE_H_

#include <JavaScriptCore/JSBase.h>

// Creates the one global context that every connection shares: the engine's
// default global object, in a context group of its own, with every
// evaluation bounded by kEvalTimeLimitSeconds where the engine allows it.
// Called once, on the main thread, before any connection exists. The context
// is never released.
JSGlobalContextRef createGlobalContext();

// Evaluates the NUL-terminated UTF-8 `script` as a program in `context` and
// returns the outcome as newly allocated, NUL-terminated UTF-8 text that the
// caller frees with free(): the completion value as a string, or "Error: "
// followed by the thrown value as a string. A script that is not well-formed
// UTF-8 is not run. Returns null only when memory is exhausted.
// Safe to call from any number of threads with the same context: the calls
// run one at a time, each evaluation together with its result's conversion.
char* executeJavaScript(JSGlobalContextRef context, const char* script);

#endif  // KELVRA_SERVICE_BRIDGE_H_
