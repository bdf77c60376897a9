// The fixed bytes of the service's replies.
#ifndef KELVRA_SERVICE_REPLIES_H_
#define KELVRA_SERVICE_REPLIES_H_

#include <stddef.h>

// The page reply: its header lines, with the page's exact Content-Length,
// then the page resource byte for byte. Generated from the page file by the
// build.
extern const char kPageReply[];
extern const size_t kPageReplyLength;
// Where the page resource starts within kPageReply, and its length.
extern const size_t kPageBodyOffset;
extern const size_t kPageBodyLength;

// The JSON reply is kJsonReplyHead, the escaped result text, kJsonReplyTail.
extern const char kJsonReplyHead[];
extern const size_t kJsonReplyHeadLength;
extern const char kJsonReplyTail[];
extern const size_t kJsonReplyTailLength;

extern const char kFaviconReply[];
extern const size_t kFaviconReplyLength;

// For a "POST /execute" too large for the request buffer.
extern const char kTooLargeReply[];
extern const size_t kTooLargeReplyLength;

#endif  // KELVRA_SERVICE_REPLIES_H_
