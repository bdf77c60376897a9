// Fuzzes the request rules as the handler applies them: the bytes arrive in
// pieces (their sizes taken from the input), the request is recognised
// after each piece, and "POST /execute" reads on until its body is located.
// The outcome must not depend on how the bytes were split, wherever a
// Content-Length fixes the body, and must stay within what was received.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "constants.h"
#include "request.h"

namespace {

struct Outcome {
  RequestKind kind;
  ExecuteBody body;
  size_t received;
};

// The handler's reading loop over `pieces` instead of a socket.
Outcome readInPieces(const uint8_t* data, size_t size,
                     const std::vector<size_t>& pieces) {
  static char request[kRequestBufferSize];
  const size_t capacity = kRequestBufferSize - 1;
  size_t used = 0, next = 0, length = 0;
  auto readSome = [&](char* into, size_t room) -> size_t {
    if (used >= size || next >= pieces.size() || room == 0) return 0;
    size_t n = pieces[next++];
    if (n > room) n = room;
    if (n > size - used) n = size - used;
    memcpy(into, data + used, n);
    used += n;
    return n;
  };
  length = readSome(request, capacity);
  request[length] = '\0';
  RequestKind kind = recognizeRequest(request);
  ExecuteBody body = {kBodyIncomplete, 0, 0};
  while (kind == kRequestPartial || kind == kRequestExecute) {
    if (kind == kRequestPartial && strlen(request) < length) {
      kind = kRequestPage;
      break;
    }
    if (kind == kRequestExecute) {
      body = locateBody(request, length, capacity);
      if (body.state != kBodyIncomplete) break;
    }
    size_t n = readSome(request + length, capacity - length);
    if (n == 0) break;
    length += n;
    request[length] = '\0';
    kind = recognizeRequest(request);
  }
  if (kind == kRequestExecute && body.state == kBodyComplete) {
    if (body.offset + body.length > length) abort();
    size_t announced = 0;
    bool hasLength = parseContentLength(request, body.offset - 2, &announced);
    if (hasLength && announced != body.length) abort();
  }
  return {kind, body, length};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte says how many pieces, the next ones their sizes.
  size_t count = 1 + data[0] % 8;
  if (size < 1 + count) return 0;
  std::vector<size_t> pieces;
  for (size_t i = 0; i < count; ++i) pieces.push_back(1 + data[1 + i] * 37);
  pieces.push_back(kRequestBufferSize);
  const uint8_t* request = data + 1 + count;
  size_t length = size - 1 - count;

  Outcome split = readInPieces(request, length, pieces);
  Outcome whole = readInPieces(request, length, {kRequestBufferSize});
  if (split.kind == kRequestExecute && whole.kind == kRequestExecute &&
      split.body.state == kBodyComplete && whole.body.state == kBodyComplete) {
    size_t announced = 0;
    const char* text = reinterpret_cast<const char*>(request);
    if (parseContentLength(text, whole.body.offset - 2, &announced) &&
        (split.body.offset != whole.body.offset ||
         split.body.length != whole.body.length)) {
      abort();
    }
  }
  // A request too large for the buffer is so however it arrives.
  if ((whole.body.state == kBodyTooLarge) !=
      (split.body.state == kBodyTooLarge)) {
    if (split.kind == kRequestExecute && whole.kind == kRequestExecute) abort();
  }
  return 0;
}
