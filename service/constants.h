// The service's built-in constants: nothing on the command line or in the
// environment changes them.
#ifndef KELVRA_SERVICE_CONSTANTS_H_
#define KELVRA_SERVICE_CONSTANTS_H_

#include <stddef.h>

constexpr int kPort = 8080;
constexpr int kListenBacklog = 10;

// One request: up to 8191 bytes of request text and its NUL terminator.
constexpr size_t kRequestBufferSize = 8192;

// After a 413 reply, the unread rest of the request is read and dropped (at
// most this much, for at most this long) before the close, so that the peer
// is not reset before it has read the reply.
constexpr size_t kDrainLimitBytes = 1024 * 1024;
constexpr int kDrainTimeoutSeconds = 1;

// Every evaluation is stopped after this long, so one runaway script cannot
// hold the shared context (and every other connection's reply) forever.
constexpr double kEvalTimeLimitSeconds = 10.0;

// Stack of each connection thread. The engine bounds recursion by the
// thread's real stack, so any size works; this one leaves the engine its
// usual recursion depth and is the same on every platform, whatever the
// platform's default.
constexpr size_t kThreadStackSize = 2 * 1024 * 1024;

#endif  // KELVRA_SERVICE_CONSTANTS_H_
