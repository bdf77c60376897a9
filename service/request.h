// Deciding what the bytes of a request mean: which reply it gets, and where
// the script of "POST /execute" stands. No sockets here, so every rule can be
// tried on a buffer.
#ifndef KELVRA_SERVICE_REQUEST_H_
#define KELVRA_SERVICE_REQUEST_H_

#include <stddef.h>

enum RequestKind {
  // The request text is a proper beginning of "POST /execute": more bytes
  // decide.
  kRequestPartial,
  kRequestExecute,  // begins with "POST /execute"
  kRequestFavicon,  // begins with "GET /favicon.ico"
  kRequestPage,     // anything else
};

// Recognises the NUL-terminated request text by its first bytes. An empty
// text is a page request.
RequestKind recognizeRequest(const char* text);

enum BodyState {
  kBodyIncomplete,  // more bytes are needed and may still come
  kBodyComplete,    // the script is known
  kBodyNever,       // a NUL byte before the header end: no reply
  kBodyTooLarge,    // the request cannot fit the buffer
};

struct ExecuteBody {
  BodyState state;
  size_t offset;  // where the script starts, when complete
  size_t length;  // the script's length in bytes, when complete
};

// Finds the script of a "POST /execute" among the `length` bytes received so
// far at `bytes`, of a buffer that holds at most `capacity` bytes of request.
// The header lines end at the first "\r\n\r\n" of the request text (the bytes
// up to the first NUL). With a Content-Length header line the script is
// exactly that many bytes after it; without one, the rest of the request
// text. The script may itself hold a NUL byte, which ends it for the engine.
ExecuteBody locateBody(const char* bytes, size_t length, size_t capacity);

// Reads the value of the first Content-Length header line (name in any letter
// case) among the `length` bytes of header lines at `headers`. Returns false
// when there is none or its value is not a plain decimal number. A value too
// large for size_t gives SIZE_MAX.
bool parseContentLength(const char* headers, size_t length, size_t* value);

#endif  // KELVRA_SERVICE_REQUEST_H_
