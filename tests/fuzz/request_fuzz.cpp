// Fuzzes the handler itself: the request's bytes reach handleClient in
// pieces (their sizes taken from the input) over a packet socket pair, so
// that each piece is one read, and the reply that comes back must be one of
// the service's replies, well formed, and chosen as the first bytes say.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "handler.h"
#include "replies.h"
#include "request.h"

namespace {

JSGlobalContextRef context;

bool startsWith(const std::string& text, const char* prefix, size_t length) {
  return text.size() >= length && memcmp(text.data(), prefix, length) == 0;
}

// The escaped result between the JSON reply's head and tail must be the
// contents of a JSON string: no bare control character or quote, and every
// backslash starting a valid escape.
bool isEscapedJsonText(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"') return false;
    if (c != '\\') continue;
    if (++i == text.size()) return false;
    char e = text[i];
    if (e == 'u') {
      if (i + 4 >= text.size()) return false;
      for (size_t k = 1; k <= 4; ++k) {
        if (strchr("0123456789abcdefABCDEF", text[i + k]) == nullptr) {
          return false;
        }
      }
      i += 4;
    } else if (strchr("\"\\/bfnrt", e) == nullptr) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  signal(SIGPIPE, SIG_IGN);
  // One log entry per input would drown the fuzzer's own output.
  if (freopen("/dev/null", "w", stdout) == nullptr) abort();
  context = createGlobalContext();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first byte says how many pieces, the next ones their sizes.
  size_t count = 1 + data[0] % 8;
  if (size < 1 + count) return 0;
  std::vector<size_t> pieces;
  for (size_t i = 0; i < count; ++i) pieces.push_back(1 + data[1 + i] * 37);
  std::string request(reinterpret_cast<const char*>(data + 1 + count),
                      size - 1 - count);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) abort();
  ClientTask* task = static_cast<ClientTask*>(malloc(sizeof(ClientTask)));
  task->socket = fds[1];
  task->context = context;
  std::atomic<bool> served(false);
  std::thread server([task, &served] {
    handleClient(task);
    served = true;
  });
  std::string reply;
  std::thread reader([&reply, fd = fds[0]] {
    char buffer[65536];
    ssize_t n;
    // A close with unread pieces reports a reset once; the reply that came
    // before it is still there to read.
    while ((n = read(fd, buffer, sizeof(buffer))) != 0) {
      if (n < 0 && (errno == ECONNRESET || errno == EINTR)) continue;
      if (n < 0) break;
      reply.append(buffer, static_cast<size_t>(n));
    }
  });

  // Each piece goes out once the handler has taken the one before, so that
  // it is one read.
  std::string first;
  size_t sent = 0;
  for (size_t i = 0; sent < request.size() && !served; ++i) {
    size_t n = i < pieces.size() ? pieces[i] : request.size() - sent;
    if (n > request.size() - sent) n = request.size() - sent;
    if (i == 0) first = request.substr(0, n);
    // A piece larger than the socket takes ends the request there.
    if (send(fds[0], request.data() + sent, n, 0) < 0) break;
    sent += n;
    int unread = 1;
    while (!served && ioctl(fds[1], FIONREAD, &unread) == 0 && unread > 0) {
      sched_yield();
    }
  }
  shutdown(fds[0], SHUT_WR);
  server.join();
  reader.join();
  close(fds[0]);

  // The first read decides every request that cannot become
  // "POST /execute".
  RequestKind firstKind = recognizeRequest(first.c_str());
  std::string page(kPageReply, kPageReplyLength);
  std::string favicon(kFaviconReply, kFaviconReplyLength);
  std::string tooLarge(kTooLargeReply, kTooLargeReplyLength);
  if (firstKind == kRequestPage) {
    if (reply != page) abort();
    return 0;
  }
  if (firstKind == kRequestFavicon) {
    if (reply != favicon) abort();
    return 0;
  }
  if (reply.empty() || reply == page || reply == tooLarge) return 0;
  // Otherwise it must be a whole JSON reply.
  if (!startsWith(reply, kJsonReplyHead, kJsonReplyHeadLength)) abort();
  if (reply.size() < kJsonReplyHeadLength + kJsonReplyTailLength ||
      reply.compare(reply.size() - kJsonReplyTailLength, kJsonReplyTailLength,
                    kJsonReplyTail) != 0) {
    abort();
  }
  std::string escaped =
      reply.substr(kJsonReplyHeadLength,
                   reply.size() - kJsonReplyHeadLength - kJsonReplyTailLength);
  if (!isEscapedJsonText(escaped)) abort();
  return 0;
}
