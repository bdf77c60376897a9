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
// A bound for gross leaks only: every script here differs, and the engine's
// caches of compiled scripts and its heap grow with them. Measured on
// loopback with 64 clients, from the size after the first 1,000 requests to
// the size after 100,000: 21 to 50 MiB on an idle machine, up to 54 MiB
// beside the rest of the tests, more connection threads alive at once. A
// leak of 1.5 KiB a request exceeds the bound; the steady-memory test, with
// the same requests round after round, is the one that sees a leak of a
// hundred bytes.
const long kGrowthBoundKb = 128 * 1024;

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
      *reply = jsonReply(std::to_string(client * 1000000L + n));
      break;
    }
    case 1:
      *request = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
      *reply = page;
      break;
    default:
      *request = postRequest("'q\"' + " + std::to_string(n % 10) + " + '\\n'");
      *reply = jsonReply("q\\\"" + std::to_string(n % 10) + "\\n");
      break;
  }
}

TEST(Load, ManyClientsGetExactRepliesAndNothingGrows) {
  Service service;
  start(&service);
  std::thread drain = drainOutput(service);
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
