// Tests of the connection handler over a socket pair: the request goes in as
// raw bytes, the exact reply and log entry come out.
#include "handler.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bridge.h"
#include "expected_reply.h"
#include "json_reader.h"
#include "replies.h"

namespace {

// The expected text is spelled out here instead of taken from replies.h, so that an accidental
// change to the reply there fails a test.
const char kFavicon[] =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nNo favicon\r\n";
const char kTooLarge[] =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n\r\n"
    "Request too large\r\n";

// Created at first use and then shared by every exchange in this file, so a global that one case's
// script defines would still be there for later cases.
JSGlobalContextRef sharedContext() {
  static JSGlobalContextRef context = createGlobalContext();
  return context;
}

// What one connection produced: all bytes the peer received until the connection ended, empty when
// there was no reply, and all that was printed to stdout meanwhile.
struct Exchange {
  std::string reply;
  std::string log;
};

// Serves one connection whose peer sends `segments` and then ends its side.
// With SOCK_SEQPACKET every segment arrives with a read of its own, which
// shows requests that come in pieces.
Exchange serve(const std::vector<std::string>& segments,
               int type = SOCK_STREAM) {
  // Without this, a send to a connection that the handler has already closed would kill the test
  // process instead of returning an error.
  signal(SIGPIPE, SIG_IGN);
  int fds[2];
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one.
  EXPECT_EQ(0, socketpair(AF_UNIX, type, 0, fds));
  // The task and its socket fds[1] are handed over to handleClient: serve neither frees the one
  // nor closes the other.
  ClientTask* task = static_cast<ClientTask*>(malloc(sizeof(ClientTask)));
  task->socket = fds[1];
  task->context = sharedContext();

  // The peer may send more than the handler ever reads: its writes then
  // fail once the handler has closed, and it stops.
  std::thread peer([&segments, fd = fds[0]] {
    for (const std::string& segment : segments) {
      if (send(fd, segment.data(), segment.size(), 0) < 0) break;
    }
    // Ends only the sending direction, also after a failed send. The handler then sees the end of
    // the request, while the reply can still be read from the same socket.
    shutdown(fd, SHUT_WR);
  });
  // Capturing has to start before the server thread does, or its log entry could go to the real
  // stdout.
  testing::internal::CaptureStdout();
  std::thread server([task] { handleClient(task); });

  Exchange exchange;
  char buffer[65536];
  ssize_t n;
  // Reads while both threads are running: a long reply, such as the one of 200000 characters,
  // could otherwise fill the socket and leave the handler blocked in its write, so that the join
  // below would never return.
  while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
    exchange.reply.append(buffer, static_cast<size_t>(n));
  }
  // The handler must be done before the captured output is taken, or its log entry could be
  // missing. The peer thread must be done before fds[0] is closed, as it still uses that
  // descriptor.
  server.join();
  peer.join();
  fflush(stdout);
  exchange.log = testing::internal::GetCapturedStdout();
  close(fds[0]);
  return exchange;
}

std::string post(const std::string& script) {
  return "POST /execute HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
         std::to_string(script.size()) + "\r\n\r\n" + script;
}

std::string pageReply() { return std::string(kPageReply, kPageReplyLength); }

// The result member of a JSON reply, checking its head and that it parses.
std::string resultOf(const std::string& reply) {
  std::string head = kJsonHead;
  EXPECT_EQ(head, reply.substr(0, head.size()));
  std::string result;
  EXPECT_TRUE(
      readJsonStringMember(reply.substr(head.size()), "result", &result))
      << reply;
  return result;
}

TEST(Handler, AnswersEachKindOfRequest) {
  // Only a request starting with exactly "POST /execute" is evaluated: a leading space, lower case
  // or another method gives the page. It is a prefix match, so /executeX is evaluated too, while
  // /favicon.ic, one letter short, is not the favicon. An empty script evaluates to undefined.
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", pageReply()},
      {"GET /favicon.ico HTTP/1.1\r\n\r\n", kFavicon},
      {"GET /favicon.ico?v=1 HTTP/1.1\r\n\r\n", kFavicon},
      {"GET /favicon.ic", pageReply()},
      {"OPTIONS /execute HTTP/1.1\r\n\r\n", pageReply()},
      {"GET /execute HTTP/1.1\r\n\r\n", pageReply()},
      {"PUT /execute HTTP/1.1\r\n\r\n2+2", pageReply()},
      {"HEAD / HTTP/1.1\r\n\r\n", pageReply()},
      {" POST /execute HTTP/1.1\r\n\r\n2+2", pageReply()},
      {"post /execute HTTP/1.1\r\n\r\n2+2", pageReply()},
      {"", pageReply()},
      {std::string("PO\0ST /execute HTTP/1.1\r\n\r\n1", 29), pageReply()},
      {"POST /execute HTTP/1.1\r\nContent-Length: 5\r\n\r\n2 + 2",
       std::string(kJsonHead) + "{\"result\": \"4\"}\r\n"},
      {"POST /executeX HTTP/1.1\r\n\r\n6*7",
       std::string(kJsonHead) + "{\"result\": \"42\"}\r\n"},
      {"POST /execute HTTP/1.1\r\n\r\n",
       std::string(kJsonHead) + "{\"result\": \"undefined\"}\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(c.reply, serve({c.request}).reply);
  }
}

TEST(Handler, PageReplyCarriesThePageWithItsExactLength) {
  std::string reply = serve({"GET / HTTP/1.1\r\n\r\n"}).reply;
  std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: ";
  ASSERT_EQ(head, reply.substr(0, head.size()));
  size_t end = reply.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, end);
  // Takes the digits between the fixed head and the empty line. The ASSERTs above guarantee that
  // both offsets are valid.
  size_t announced = std::stoul(reply.substr(head.size(), end - head.size()));
  EXPECT_EQ(reply.size() - end - 4, announced);
  EXPECT_EQ(kPageBodyLength, announced);
  // The body is the page file, byte for byte.
  FILE* file = fopen(KELVRA_PAGE_FILE, "rb");
  ASSERT_NE(nullptr, file);
  std::string page;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), file)) > 0) page.append(chunk, n);
  fclose(file);
  EXPECT_EQ(page, reply.substr(end + 4));
}

TEST(Handler, EscapedResultParsesBackExactly) {
  // The escapes are read twice, by C++ and then by the engine: the four backslashes in the second
  // script reach the engine as two and give a result with one. A thrown error comes back as a
  // result text starting with "Error: ".
  const struct {
    std::string script;
    std::string result;
  } cases[] = {
      {"'say \"hi\"'", "say \"hi\""},
      {"'back\\\\slash'", "back\\slash"},
      {"'line\\nbreak\\ttab\\r\\b\\f\\u0001'", "line\nbreak\ttab\r\b\f\x01"},
      {"'caf\\u00e9 \\u{1F680} </script> & /'",
       "caf\xC3\xA9 \xF0\x9F\x9A\x80 </script> & /"},
      {"throw new SyntaxError('in \"quotes\"')",
       "Error: SyntaxError: in \"quotes\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(c.result, resultOf(serve({post(c.script)}).reply));
  }
}

// The escaped length is what counts, not the result's own: 5000 quotes fit in 8 KiB, but escape to
// 10000 bytes.
TEST(Handler, LongResultsGoOutWholeAndStayValidJson) {
  // Escaped lengths around and far past one 8 KiB buffer.
  const struct {
    std::string script;
    std::string result;
  } cases[] = {
      {"'x'.repeat(7998)", std::string(7998, 'x')},
      {"'x'.repeat(8001)", std::string(8001, 'x')},
      {"'\"'.repeat(5000)", std::string(5000, '"')},
      {"'\\n'.repeat(3000) + 'end'", std::string(3000, '\n') + "end"},
      {"'y'.repeat(200000)", std::string(200000, 'y')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::string reply = serve({post(c.script)}).reply;
    // The last four bytes close the string and the object, so a reply that was cut short fails
    // here before it is parsed.
    EXPECT_EQ("\"}\r\n", reply.substr(reply.size() - 4));
    EXPECT_EQ(c.result, resultOf(reply));
  }
}

TEST(Handler, WritesOneLogEntryWithTheFirstHundredBytes) {
  // "GET /" takes 5 of the 100 logged bytes, which leaves 95 of the 200 letters. The dots follow
  // short requests as well, and a NUL byte ends the logged text.
  std::string longRequest =
      "GET /" + std::string(200, 'a') + " HTTP/1.1\r\n\r\n";
  const struct {
    std::string request;
    std::string log;
  } cases[] = {
      {"", "Request: ...\n"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n",
       "Request: GET / HTTP/1.1\r\nHost: x\r\n\r\n...\n"},
      {longRequest, "Request: " + longRequest.substr(0, 100) + "...\n"},
      {std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), "Request: GET /a...\n"},
      // Also for a request that gets no reply.
      {"POST /execute HTTP/1.1\n\n2+2",
       "Request: POST /execute HTTP/1.1\n\n2+2...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(c.log, serve({c.request}).log);
  }
}

TEST(Handler, ReadsARequestThatComesInPieces) {
  // A first read of "PO" may still become "POST /execute", so the handler has to read on before it
  // chooses a reply. An announced length counts over all pieces: 4 + 2 + 3 bytes make up the 9 of
  // the second case. Of the bytes after an announced length of 1, only the 7 is evaluated.
  const struct {
    const char* name;
    std::vector<std::string> segments;
    std::string result;
  } cases[] = {
      {"body after the header lines",
       {"POST /execute HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "6 * 7"},
       "42"},
      {"body in several pieces",
       {"POST /execute HTTP/1.1\r\ncontent-length: 9\r\n\r\n", "'pie", "ce",
        "s!'"},
       "pieces!"},
      {"first read shorter than the method and path",
       {"PO", "ST /exe", "cute HTTP/1.1\r\n", "\r\n1+1"},
       "2"},
      {"header lines split inside their end",
       {"POST /execute HTTP/1.1\r\nContent-Length: 3\r\n\r", "\n3*3"},
       "9"},
      {"bytes past the announced body are not part of the script",
       {"POST /execute HTTP/1.1\r\nContent-Length: 1\r\n\r\n",
        "7GET / HTTP/1.1\r\n\r\n"},
       "7"},
      {"a NUL byte ends the script",
       {std::string("POST /execute HTTP/1.1\r\n\r\n1+1\0garbage", 38)},
       "2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exchange exchange = serve(c.segments, SOCK_SEQPACKET);
    EXPECT_EQ(c.result, resultOf(exchange.reply));
  }
  // One log entry, with the whole request text once it is read.
  EXPECT_EQ(
      "Request: POST /execute HTTP/1.1\r\n\r\n1+1...\n",
      serve({"PO", "ST /execute HTTP/1.1\r\n\r\n1+1"}, SOCK_SEQPACKET).log);
}

TEST(Handler, GivesNoReplyWhenTheRequestNeverCompletes) {
  // Only an empty line made of \r\n\r\n before any NUL byte ends the header lines. "POST /ex"
  // could still have become "POST /execute", so it does not get the page either. The handler must
  // close the connection even so, or the read loop in serve would never end.
  const struct {
    const char* name;
    std::vector<std::string> segments;
  } cases[] = {
      {"stream ends inside the header lines",
       {"POST /execute HTTP/1.1\r\nHost: x\r\n"}},
      {"header lines ended by bare line feeds",
       {"POST /execute HTTP/1.1\n\n2+2"}},
      {"NUL byte before the empty line",
       {std::string("POST /execute HTTP/1.1\0\r\n\r\n2+2", 30)}},
      {"stream ends inside the announced body",
       {"POST /execute HTTP/1.1\r\nContent-Length: 10\r\n\r\n", "1+"}},
      {"stream ends inside the method", {"POST /ex"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ("", serve(c.segments, SOCK_SEQPACKET).reply);
  }
}

TEST(Handler, RefusesRequestsLargerThanTheBuffer) {
  // The limit is 8191 bytes for header lines and body together. With no announced length, 26 bytes
  // of header lines and 8165 of body fill it exactly, and that is refused as well.
  const struct {
    const char* name;
    std::vector<std::string> segments;
  } cases[] = {
      {"announced body does not fit", {post(std::string(9000, '1'))}},
      {"announced body does not fit, sent later",
       {"POST /execute HTTP/1.1\r\nContent-Length: 8170\r\n\r\n"}},
      {"header lines do not end in the buffer",
       {"POST /execute HTTP/1.1\r\nX: " + std::string(9000, 'x')}},
      {"no announced length and a full buffer",
       {"POST /execute HTTP/1.1\r\n\r\n" + std::string(8165, '1')}},
      {"much more than the buffer", {post(std::string(200000, '1'))}},
      // After these header lines 8143 bytes of the buffer are left.
      {"announced body one byte larger than what is left",
       {"POST /execute HTTP/1.1\r\nContent-Length: 8144\r\n\r\n'" +
        std::string(8142, 'z') + "'"}},
      {"one byte larger than what is left, sent later",
       {"POST /execute HTTP/1.1\r\nContent-Length: 8144\r\n\r\n",
        "'" + std::string(8142, 'z') + "'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses a byte stream, from which an oversized segment can be taken in several reads. With
    // SOCK_SEQPACKET, the bytes of a packet that do not fit into one read are dropped.
    EXPECT_EQ(kTooLarge, serve(c.segments).reply);
  }
  // The largest script that fits is still evaluated, whole or in pieces.
  std::string head = "POST /execute HTTP/1.1\r\nContent-Length: 8143\r\n\r\n";
  std::string script = "'" + std::string(8141, 'z') + "'";
  // Guards the numbers of this test: 48 bytes of header lines and a script of 8143, two quotes
  // around 8141 letters, reach the limit exactly. If the header text is edited, the lengths must
  // change with it.
  ASSERT_EQ(8191u, head.size() + script.size());
  EXPECT_EQ(std::string(8141, 'z'), resultOf(serve({head + script}).reply));
  // As packets, the header lines arrive in a read of their own, so the body has to fit into what
  // they left of the buffer.
  EXPECT_EQ(std::string(8141, 'z'),
            resultOf(serve({head, script}, SOCK_SEQPACKET).reply));
}

}  // namespace
