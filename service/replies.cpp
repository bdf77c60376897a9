// The fixed bytes of the JSON, 404 and 413 replies (the page reply is
// generated from the page file).
#include "replies.h"

// Each line ends in CRLF, so the literal joined after it in a reply can be the bare "\r\n" that
// closes the header block.
#define KELVRA_CORS_HEADERS                              \
  "Access-Control-Allow-Origin: *\r\n"                   \
  "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n" \
  "Access-Control-Allow-Headers: Content-Type\r\n"

// Stops inside an open JSON string, so only escaped text may follow. With no Content-Length, the
// body ends where handleClient closes the connection.
const char kJsonReplyHead[] =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: application/json\r\n" KELVRA_CORS_HEADERS
    "\r\n"
    "{\"result\": \"";
const size_t kJsonReplyHeadLength = sizeof(kJsonReplyHead) - 1;

const char kJsonReplyTail[] = "\"}\r\n";
// Leaves out the terminating NUL, which must not go on the wire: the array has 5 bytes, the tail
// 4.
const size_t kJsonReplyTailLength = sizeof(kJsonReplyTail) - 1;

const char kFaviconReply[] =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "No favicon\r\n";
const size_t kFaviconReplyLength = sizeof(kFaviconReply) - 1;

// Also without a Content-Length: the shutdown in drainBeforeClose marks the end of this body while
// the rest of the request is still being read.
const char kTooLargeReply[] =
    "HTTP/1.1 413 Payload Too Large\r\n"
    "Content-Type: text/plain\r\n" KELVRA_CORS_HEADERS
    "\r\n"
    "Request too large\r\n";
const size_t kTooLargeReplyLength = sizeof(kTooLargeReply) - 1;
