// Tests of request recognition and of the rules that find the script.
#include "request.h"

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

namespace {

// Checks the three steps that turn received bytes into a script, without a socket:
// recognizeRequest() names the kind of request, parseContentLength() reads the announced length,
// and locateBody() says whether the script is complete and where it lies. Most tests are tables
// walked by one loop, with SCOPED_TRACE naming the failing row. The last test and the SIZE_MAX one
// build their lengths from the platform's size_t, so the same code covers 32-bit and 64-bit
// builds.
TEST(Request, RecognisesRequestsByPrefix) {
  // Matching starts at the first byte and minds case, and whatever follows the prefix is ignored.
  // An unfinished `POST /execute` is partial, since more bytes may complete it, while an
  // unfinished favicon request or an empty text already counts as a page request.
  const struct {
    const char* text;
    RequestKind kind;
  } cases[] = {
      {"POST /execute HTTP/1.1\r\n", kRequestExecute},
      {"POST /executeX HTTP/1.1\r\n", kRequestExecute},
      {"POST /execute/more?q=1 HTTP/1.1\r\n", kRequestExecute},
      {"POST /execute", kRequestExecute},
      {"P", kRequestPartial},
      {"POST /execut", kRequestPartial},
      {"GET /favicon.ico HTTP/1.1\r\n", kRequestFavicon},
      {"GET /favicon.ico?v=2 HTTP/1.1\r\n", kRequestFavicon},
      {"GET /favicon.ic", kRequestPage},
      {"GET / HTTP/1.1\r\n", kRequestPage},
      {"", kRequestPage},
      {"post /execute HTTP/1.1\r\n", kRequestPage},
      {"POST /EXECUTE HTTP/1.1\r\n", kRequestPage},
      {" POST /execute HTTP/1.1\r\n", kRequestPage},
      {"OPTIONS /execute HTTP/1.1\r\n", kRequestPage},
      {"GET /execute HTTP/1.1\r\n", kRequestPage},
      {"PUT /execute HTTP/1.1\r\n", kRequestPage},
      {"HEAD /favicon.ico HTTP/1.1\r\n", kRequestPage},
      {"POST /other HTTP/1.1\r\n", kRequestPage},
      {"POX", kRequestPage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.kind, recognizeRequest(c.text));
  }
}

TEST(Request, ReadsContentLength) {
  // The header name must match as a whole but in any case, and blanks or tabs may surround the
  // number. Anything else beside the digits, even a sign, makes the length count as not found.
  const struct {
    const char* headers;
    bool found;
    size_t value;
  } cases[] = {
      {"POST /execute HTTP/1.1\r\nContent-Length: 5\r\n", true, 5},
      {"POST /execute HTTP/1.1\r\nHost: x\r\ncontent-LENGTH:12 \r\n", true, 12},
      {"POST /execute HTTP/1.1\r\nContent-Length:\t0\r\n", true, 0},
      {"POST /execute HTTP/1.1\r\nHost: x\r\n", false, 0},
      {"POST /execute HTTP/1.1\r\nContent-Length: 5x\r\n", false, 0},
      {"POST /execute HTTP/1.1\r\nContent-Length: -5\r\n", false, 0},
      {"POST /execute HTTP/1.1\r\nContent-Length: +5\r\n", false, 0},
      {"POST /execute HTTP/1.1\r\nContent-Length: \r\n", false, 0},
      {"POST /execute HTTP/1.1\r\nContent-Length: 1 2\r\n", false, 0},
      {"POST /execute HTTP/1.1\r\nX-Content-Length: 5\r\n", false, 0},
      {"POST /execute HTTP/1.1\r\nContent-Lengths: 5\r\n", false, 0},
      // The request line is no header line, whatever it holds.
      {"Content-Length: 5\r\nHost: x\r\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    size_t value = 0;
    std::string headers = c.headers;
    EXPECT_EQ(c.found,
              parseContentLength(headers.data(), headers.size(), &value));
    // On failure only the return value is checked; these rows promise nothing about what is left
    // in `value`.
    if (c.found) {
      EXPECT_EQ(c.value, value);
    }
  }
}

// Lengths near the limits of a 32-bit and a 64-bit size_t. A value beyond
// size_t reads as SIZE_MAX on either width, so that the same request gets
// the same reply on every platform.
TEST(Request, ReadsContentLengthBeyondSizeTAsSizeMax) {
  const std::string kHead = "POST /execute HTTP/1.1\r\nContent-Length: ";
  const std::string sizeMax = std::to_string(SIZE_MAX);
  // SIZE_MAX ends in 5 on both widths.
  const std::string sizeMaxPlusOne =
      sizeMax.substr(0, sizeMax.size() - 1) + "6";
  // The first three rows expect the number itself where size_t can hold it and SIZE_MAX where it
  // cannot: 4294967296 reads as itself with 64 bits and as 4294967295 with 32. The later rows go
  // past the limit by one, by a factor of ten and by many digits.
  const struct {
    std::string digits;
    size_t value;
  } cases[] = {
      {"4294967295", SIZE_MAX > 4294967295u ? 4294967295u : SIZE_MAX},
      {"4294967296", SIZE_MAX > 4294967296u ? 4294967296u : SIZE_MAX},
      {"4294967297", SIZE_MAX > 4294967297u ? 4294967297u : SIZE_MAX},
      {std::to_string(SIZE_MAX - 1), SIZE_MAX - 1},
      {sizeMax, SIZE_MAX},
      {sizeMaxPlusOne, SIZE_MAX},
      {sizeMax + "0", SIZE_MAX},
      {"18446744073709551616", SIZE_MAX},
      {"99999999999999999999999", SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digits);
    std::string headers = kHead + c.digits + "\r\n";
    size_t value = 0;
    EXPECT_TRUE(parseContentLength(headers.data(), headers.size(), &value));
    EXPECT_EQ(c.value, value);
  }
  // Past its limit the number is still checked to its end.
  std::string bad = kHead + sizeMaxPlusOne + "x\r\n";
  size_t value = 0;
  EXPECT_FALSE(parseContentLength(bad.data(), bad.size(), &value));
}

TEST(Request, LocatesTheScript) {
  // Small enough to fill by hand. The request line with the empty line after it takes 26 bytes,
  // which leaves 38 for a body without a length. A two-digit Content-Length line brings the
  // headers to 46 and leaves 18, so an announced 18 just fits and 19 does not. An announced 30
  // would need 76 bytes and is refused when only three of them have come. Without an announced
  // length a full buffer is too large, because nothing tells whether more would follow.
  const size_t kCapacity = 64;
  const struct {
    const char* name;
    std::string bytes;
    BodyState state;
    std::string script;
  } cases[] = {
      {"no header end yet", "POST /execute HTTP/1.1\r\nHost: x\r\n",
       kBodyIncomplete, ""},
      {"bare line feeds never end the headers", "POST /execute HTTP/1.1\n\n2+2",
       kBodyIncomplete, ""},
      {"no length: the rest of the text", "POST /execute HTTP/1.1\r\n\r\n2+2",
       kBodyComplete, "2+2"},
      {"no length, empty body", "POST /execute HTTP/1.1\r\n\r\n", kBodyComplete,
       ""},
      {"announced body complete",
       "POST /execute HTTP/1.1\r\nContent-Length: 3\r\n\r\n2+2", kBodyComplete,
       "2+2"},
      {"announced body not all here",
       "POST /execute HTTP/1.1\r\nContent-Length: 5\r\n\r\n2+2",
       kBodyIncomplete, ""},
      {"bytes past the announced body are no script",
       "POST /execute HTTP/1.1\r\nContent-Length: 1\r\n\r\n12GET /",
       kBodyComplete, "1"},
      {"malformed length counts as absent",
       "POST /execute HTTP/1.1\r\nContent-Length: x\r\n\r\n2+2", kBodyComplete,
       "2+2"},
      {"NUL before the header end",
       std::string("POST /execute HTTP/1.1\0\r\n\r\n2+2", 30), kBodyNever, ""},
      {"announced body larger than the buffer",
       "POST /execute HTTP/1.1\r\nContent-Length: 30\r\n\r\n2+2", kBodyTooLarge,
       ""},
      {"full buffer without header end", std::string(kCapacity, 'P'),
       kBodyTooLarge, ""},
      {"full buffer, no announced length",
       "POST /execute HTTP/1.1\r\n\r\n" + std::string(kCapacity - 26, '1'),
       kBodyTooLarge, ""},
      {"full buffer holding exactly the announced body",
       "POST /execute HTTP/1.1\r\nContent-Length: 18\r\n\r\n" +
           std::string(18, '1'),
       kBodyComplete, std::string(18, '1')},
      // With these header lines 18 bytes of the buffer are left for the body.
      {"largest announced body that fits, not here yet",
       "POST /execute HTTP/1.1\r\nContent-Length: 18\r\n\r\n", kBodyIncomplete,
       ""},
      {"one byte more than fits",
       "POST /execute HTTP/1.1\r\nContent-Length: 19\r\n\r\n", kBodyTooLarge,
       ""},
      {"one byte more than fits, full buffer",
       "POST /execute HTTP/1.1\r\nContent-Length: 19\r\n\r\n" +
           std::string(18, '1'),
       kBodyTooLarge, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the table itself: a row longer than the buffer would describe a state that cannot
    // occur.
    ASSERT_LE(c.bytes.size(), kCapacity);
    ExecuteBody body = locateBody(c.bytes.data(), c.bytes.size(), kCapacity);
    EXPECT_EQ(c.state, body.state);
    // Offset and length are looked at only for a complete body. The offset counts from the start
    // of the request, so it can be applied to `bytes` directly.
    if (body.state == kBodyComplete) {
      EXPECT_EQ(c.script, c.bytes.substr(body.offset, body.length));
    }
  }
}

// An announced length that a 32-bit size_t would cut (2^32 + 3 to 3) or that
// the offset would wrap past SIZE_MAX: too large, never a complete script.
TEST(Request, HugeAnnouncedLengthIsTooLargeWithoutWrapping) {
  const size_t kCapacity = 8191;
  const std::string kHead = "POST /execute HTTP/1.1\r\nContent-Length: ";
  // The length for which offset + length is SIZE_MAX + 1 + 3.
  std::string wrapping;
  // The offset depends on how many digits the length has, and the length on the offset, so each
  // digit count is tried and the one that agrees with itself is kept. With 64 bits that is 20
  // digits: the offset is 40 + 20 + 4 = 64, the length SIZE_MAX - 60, and their sum wraps to 3.
  // With 32 bits it is 10 digits and offset 54. Twenty digits are enough for SIZE_MAX on both
  // widths.
  for (size_t digits = 1; digits <= 20; ++digits) {
    size_t offset = kHead.size() + digits + 4;
    std::string candidate = std::to_string(SIZE_MAX - offset + 4);
    if (candidate.size() == digits) wrapping = candidate;
  }
  // Without a match the list below would hold an empty length, and the wrapping case would go
  // untested.
  ASSERT_FALSE(wrapping.empty());
  const std::string lengths[] = {
      "4294967295",
      "4294967296",
      "4294967297",
      "4294967299",
      wrapping,
      std::to_string(SIZE_MAX),
      "99999999999999999999999",
  };
  for (const std::string& length : lengths) {
    SCOPED_TRACE(length);
    // Exactly three body bytes follow, so a length cut down to 3 would look like a complete script
    // `2+2` instead of failing unnoticed in some other state.
    std::string bytes = kHead + length + "\r\n\r\n2+2";
    ExecuteBody body = locateBody(bytes.data(), bytes.size(), kCapacity);
    // A wrapped sum of 3 lies far below the capacity of 8191, so a plain comparison of offset +
    // length with it would accept the request.
    EXPECT_EQ(kBodyTooLarge, body.state);
  }
}

}  // namespace
