// The JSON reply as a client must receive it, written out here rather than
// taken from the service's own constants, so that a changed constant fails.
#ifndef KELVRA_TESTS_EXPECTED_REPLY_H_
#define KELVRA_TESTS_EXPECTED_REPLY_H_

#include <string>

const char kJsonHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n\r\n";

// The whole reply around an already escaped result.
inline std::string jsonReply(const std::string& escapedResult) {
  return kJsonHead + std::string("{\"result\": \"") + escapedResult + "\"}\r\n";
}

#endif  // KELVRA_TESTS_EXPECTED_REPLY_H_
