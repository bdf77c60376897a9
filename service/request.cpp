// Recognition of a request and the rules that find the script of
// "POST /execute".
#include "request.h"

#include <stdint.h>
#include <string.h>
#include <strings.h>

namespace {

const char kExecutePrefix[] = "POST /execute";
const char kFaviconPrefix[] = "GET /favicon.ico";
const char kHeaderEnd[] = "\r\n\r\n";
const char kContentLength[] = "content-length";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Parses a plain decimal number that fills [begin, end), blanks around it
// allowed. A number beyond size_t reads as SIZE_MAX: larger than any buffer
// all the same, whatever the width of size_t.
bool parseDecimal(const char* begin, const char* end, size_t* value) {
  while (begin < end && isBlank(*begin)) ++begin;
  while (end > begin && isBlank(end[-1])) --end;
  if (begin == end) return false;
  size_t number = 0;
  for (const char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    size_t digit = static_cast<size_t>(*p - '0');
    if (number > (SIZE_MAX - digit) / 10) {
      number = SIZE_MAX;
    } else {
      number = number * 10 + digit;
    }
  }
  *value = number;
  return true;
}

}  // namespace

RequestKind recognizeRequest(const char* text) {
  size_t length = strlen(text);
  size_t executeLength = sizeof(kExecutePrefix) - 1;
  if (length > 0 && length < executeLength &&
      memcmp(text, kExecutePrefix, length) == 0) {
    return kRequestPartial;
  }
  if (strncmp(text, kExecutePrefix, executeLength) == 0) return kRequestExecute;
  if (strncmp(text, kFaviconPrefix, sizeof(kFaviconPrefix) - 1) == 0) {
    return kRequestFavicon;
  }
  return kRequestPage;
}

bool parseContentLength(const char* headers, size_t length, size_t* value) {
  const char* end = headers + length;
  // The first line is the request line, not a header line.
  const char* line = headers;
  bool first = true;
  while (line < end) {
    const char* lineEnd = line;
    while (lineEnd < end &&
           !(lineEnd + 1 < end && lineEnd[0] == '\r' && lineEnd[1] == '\n')) {
      ++lineEnd;
    }
    const char* colon = static_cast<const char*>(
        memchr(line, ':', static_cast<size_t>(lineEnd - line)));
    size_t nameLength = sizeof(kContentLength) - 1;
    if (!first && colon != nullptr &&
        static_cast<size_t>(colon - line) == nameLength &&
        strncasecmp(line, kContentLength, nameLength) == 0) {
      return parseDecimal(colon + 1, lineEnd, value);
    }
    first = false;
    line = lineEnd + 2;
  }
  return false;
}

ExecuteBody locateBody(const char* bytes, size_t length, size_t capacity) {
  ExecuteBody body = {kBodyIncomplete, 0, 0};
  size_t textLength = strnlen(bytes, length);
  const char* headerEnd = nullptr;
  // memmem is not POSIX; the request text is short, a plain scan will do.
  for (size_t i = 0; i + 4 <= textLength; ++i) {
    if (memcmp(bytes + i, kHeaderEnd, 4) == 0) {
      headerEnd = bytes + i;
      break;
    }
  }
  if (headerEnd == nullptr) {
    if (textLength < length) {
      body.state = kBodyNever;
    } else if (length >= capacity) {
      body.state = kBodyTooLarge;
    }
    return body;
  }

  size_t offset = static_cast<size_t>(headerEnd - bytes) + 4;
  size_t announced = 0;
  bool hasLength = parseContentLength(
      bytes, static_cast<size_t>(headerEnd - bytes) + 2, &announced);
  if (hasLength) {
    if (announced > capacity - offset) {
      body.state = kBodyTooLarge;
    } else if (length - offset >= announced) {
      body.state = kBodyComplete;
      body.offset = offset;
      body.length = announced;
    }
    return body;
  }
  // Without an announced length a full buffer may have cut the script.
  if (length >= capacity) {
    body.state = kBodyTooLarge;
    return body;
  }
  body.state = kBodyComplete;
  body.offset = offset;
  body.length = textLength - offset;
  return body;
}
