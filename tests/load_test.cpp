// Load test of the built service: many concurrent clients on loopback, every
// reply checked byte for byte, then what the process holds compared with
// what it held before.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service_process.h"

namespace {

const char kJsonHead[] =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: POST, GET, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n\r\n";

#if defined(KELVRA_EMULATED)
// The emulated service is several times slower: with 64 clients its listen
// backlog overflows so often that the kernel resets some connections. Fewer
// clients and requests keep the run within its minutes, every reply still
// checked.
const int kRequests = 4000;
const int kClients = 8;
#elif defined(KELVRA_SANITIZED)
// The sanitizer runtimes slow every request down several times; fewer
// requests keep the run within its minute.
const int kRequests = 10000;
const int kClients = 64;
#else
const int kRequests = 100000;
const int kClients = 64;
#endif
const int kFirstRequests = 1000;
// Measured on loopback with 64 clients: resident memory grows by 33 to 41
// MiB from its size after the first 1,000 requests to its size after
// 100,000, then stays between 60 and 75 MiB up to 400,000 (malloc arenas of
// the many connection threads and the engine's heap settle). A leak of one
// page reply or one request buffer per request would exceed the bound many
// times over; a leak of a few bytes per request would not be seen here.
const long kGrowthBoundKb = 48 * 1024;

// Request `n` of a client and the exact reply it must get. Scripts keep
// nothing in the context, so the run does not grow it on purpose.
void requestAndReply(int client, int n, const std::string& page,
                     std::string* request, std::string* reply) {
  switch (n % 4) {
    case 0:
    case 2: {
      std::string a = std::to_string(client), b = std::to_string(n);
      *request = postRequest("(function (a, b) { return a * 1000000 + b; })(" +
                             a + ", " + b + ")");
      *reply = kJsonHead + std::string("{\"result\": \"") +
               std::to_string(client * 1000000L + n) + "\"}\r\n";
      break;
    }
    case 1:
      *request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
      *reply = page;
      break;
    default:
      *request = postRequest("'q\"' + " + std::to_string(n % 10) + " + '\\n'");
      *reply = kJsonHead + std::string("{\"result\": \"q\\\"") +
               std::to_string(n % 10) + "\\n\"}\r\n";
      break;
  }
}

// Connects from loopback address 127.0.0.(2 + client): each client has a
// source address of its own, so 100,000 connections in a minute do not run
// out of local ports on one address.
int connectFrom(int client) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + client);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
          0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(Load, ManyClientsGetExactRepliesAndNothingGrows) {
  Service service;
  start(&service);
  // One log entry per request: unread, they would fill the pipe and every
  // connection thread would wait on standard output.
  std::thread drain([fd = service.out] {
    char buffer[65536];
    while (read(fd, buffer, sizeof(buffer)) > 0) {
    }
  });
  const std::string page = exchange("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(isPageReply(page));
  EXPECT_EQ("1", execute("1"));
  waitForSteadyThreads(service.pid);
  const int baseDescriptors = openDescriptors(service.pid);
  const long baseThreads = statusField(service.pid, "Threads");

  std::atomic<int> issued(0), wrong(0), failed(0), done(0);
  std::atomic<long> firstResident(-1);
  std::string firstWrong;
  std::atomic<bool> firstWrongTaken(false);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      std::string request, expected;
      for (;;) {
        int n = issued++;
        if (n >= kRequests) break;
        requestAndReply(c, n, page, &request, &expected);
        int fd = connectFrom(c);
        if (fd < 0) {
          ++failed;
          continue;
        }
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        std::string reply = readAll(fd);
        close(fd);
        if (reply != expected) {
          ++wrong;
          if (!firstWrongTaken.exchange(true)) firstWrong = reply;
        }
        if (++done == kFirstRequests) {
          firstResident = statusField(service.pid, "VmRSS");
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();

  EXPECT_EQ(0, failed) << "connections that could not be made";
  EXPECT_EQ(0, wrong) << "first wrong reply: " << firstWrong;
  ASSERT_TRUE(isRunning(service)) << "the service has ended";
  long resident = statusField(service.pid, "VmRSS");
  std::cout << "resident memory: " << firstResident << " kB after "
            << kFirstRequests << " requests, " << resident << " kB after "
            << kRequests << std::endl;
#if defined(KELVRA_EMULATED)
  std::cout << "memory growth not bounded: qemu-user keeps memory for every "
               "guest thread that has ended"
            << std::endl;
#elif !defined(KELVRA_SANITIZED)
  // Under the sanitizers freed memory is held in quarantine on purpose.
  EXPECT_LE(resident - firstResident, kGrowthBoundKb);
#endif
  EXPECT_TRUE(eventually([&] {
    return openDescriptors(service.pid) == baseDescriptors &&
           statusField(service.pid, "Threads") <= baseThreads;
  })) << "descriptors "
      << openDescriptors(service.pid) << " (baseline " << baseDescriptors
      << "), threads " << statusField(service.pid, "Threads") << " (baseline "
      << baseThreads << ")";
  kill(service.pid, SIGKILL);
  drain.join();
  stop(&service);
}

}  // namespace
