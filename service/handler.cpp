// Serving one connection: receiving the request, logging it, writing its
// reply and releasing the connection.
#include "handler.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "bridge.h"
#include "constants.h"
#include "json_escape.h"
#include "replies.h"
#include "request.h"

namespace {

// One read; a failed read counts as one that gave no bytes.
size_t readSome(int fd, char* buffer, size_t capacity) {
  ssize_t n;
  do {
    n = read(fd, buffer, capacity);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Writes the whole reply. A blocking socket takes it in one write; the loop
// only covers an interrupted or short write. A peer that has gone is no
// error of ours: the reply is dropped.
void writeReply(int fd, const char* reply, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, reply, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    reply += n;
    length -= static_cast<size_t>(n);
  }
}

// Answers the script with the JSON reply, formed in one buffer sized from the
// escaped result so that the whole result always goes out. Writes nothing
// when memory is exhausted or the reply's length does not fit size_t.
void replyWithResult(int fd, JSGlobalContextRef context, const char* script) {
  char* result = executeJavaScript(context, script);
  if (result == nullptr) return;
  size_t escapedLength = escapedJsonLength(result);
  size_t length = kJsonReplyHeadLength + escapedLength + kJsonReplyTailLength;
  char* reply = nullptr;
  if (escapedLength <= SIZE_MAX - kJsonReplyHeadLength - kJsonReplyTailLength) {
    reply = static_cast<char*>(malloc(length));
  }
  if (reply != nullptr) {
    char* p = reply;
    memcpy(p, kJsonReplyHead, kJsonReplyHeadLength);
    p += kJsonReplyHeadLength;
    p += escapeJson(result, p);
    memcpy(p, kJsonReplyTail, kJsonReplyTailLength);
    writeReply(fd, reply, length);
    free(reply);
  }
  free(result);
}

// Writes the log entry of the request text. The entry is formed first and
// goes to stdio in one call: printf on the line-buffered stream would flush
// at each line break of the request, one write to standard output apiece.
void writeLogEntry(const char* request) {
  char entry[sizeof("Request: ...\n") + 100];
  int length = snprintf(entry, sizeof(entry), "Request: %.100s...\n", request);
  if (length > 0) fwrite(entry, 1, static_cast<size_t>(length), stdout);
}

// Closing a socket with unread bytes resets the connection, and the peer may
// then lose the reply before reading it; so the rest of the request is read
// and dropped first, within bounds.
void drainBeforeClose(int fd, char* scratch, size_t size) {
  shutdown(fd, SHUT_WR);
  struct timeval timeout = {kDrainTimeoutSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  size_t drained = 0;
  while (drained < kDrainLimitBytes) {
    size_t n = readSome(fd, scratch, size);
    if (n == 0) break;
    drained += n;
  }
}

}  // namespace

void handleClient(ClientTask* task) {
  int fd = task->socket;
  char request[kRequestBufferSize];
  const size_t capacity = kRequestBufferSize - 1;

  size_t length = readSome(fd, request, capacity);
  request[length] = '\0';
  RequestKind kind = recognizeRequest(request);
  ExecuteBody body = {kBodyIncomplete, 0, 0};
  // Only "POST /execute" reads on: its header lines and body may come in
  // several segments. Every other request is decided by the first read.
  while (kind == kRequestPartial || kind == kRequestExecute) {
    if (kind == kRequestPartial && strlen(request) < length) {
      // A NUL byte ends the request text before it could become
      // "POST /execute".
      kind = kRequestPage;
      break;
    }
    if (kind == kRequestExecute) {
      body = locateBody(request, length, capacity);
      if (body.state != kBodyIncomplete) break;
    }
    size_t n = readSome(fd, request + length, capacity - length);
    if (n == 0) break;  // the stream ended before the request was complete
    length += n;
    request[length] = '\0';
    kind = recognizeRequest(request);
  }

  writeLogEntry(request);

  switch (kind) {
    case kRequestPage:
      writeReply(fd, kPageReply, kPageReplyLength);
      break;
    case kRequestFavicon:
      writeReply(fd, kFaviconReply, kFaviconReplyLength);
      break;
    case kRequestExecute:
      if (body.state == kBodyComplete) {
        request[body.offset + body.length] = '\0';
        replyWithResult(fd, task->context, request + body.offset);
      } else if (body.state == kBodyTooLarge) {
        writeReply(fd, kTooLargeReply, kTooLargeReplyLength);
        drainBeforeClose(fd, request, sizeof(request));
      }
      break;
    case kRequestPartial:
      break;
  }

  close(fd);
  free(task);
}
