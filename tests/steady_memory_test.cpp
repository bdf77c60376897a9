// Whether the running service keeps memory per request: the same few
// requests, round after round, with its anonymous resident memory read after
// each round. Once the engine and the allocator have settled, a service that
// frees what each request takes stays level, while one that loses even a
// hundred bytes a request grows by megabytes a round.
#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "service_process.h"

namespace {

// A few clients at once, so that few connection threads, and few allocator
// arenas, are alive at a time: what the allocator keeps for them stays small
// next to what a leak adds. About 30 s natively.
const int kClients = 8;
const int kRoundRequests = 50000;
const int kWarmUpRounds = 2;
const int kMeasuredRounds = 4;
// Growth over the measured rounds, from the end of the warm-up. Measured: the
// unchanged service shrinks a little over them (it gives back up to 1 MiB),
// a leak of 100 bytes a request grows it by 23 MiB, and one of the 16-byte
// connection task by 5.4 MiB.
const long kGrowthBoundKb = 2048;

struct Exchange {
  std::string request;
  std::string reply;
};

// The same requests every round: a script and its result, the page, a thrown
// error, and a result of a few hundred bytes.
std::vector<Exchange> fixedSet(const std::string& page) {
  return {
      {postRequest("[1, 2, 3].map(n => n * 2)"), jsonReply("2,4,6")},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", page},
      {postRequest("throw new Error('steady')"),
       jsonReply("Error: Error: steady")},
      {postRequest("'r\"'.repeat(150)"), jsonReply([] {
         std::string text;
         for (int i = 0; i < 150; ++i) text += "r\\\"";
         return text;
       }())},
  };
}

struct Round {
  int failed = 0;
  int wrong = 0;
  std::string firstWrong;
};

// kRoundRequests requests of the set, kClients at a time, each on a
// connection of its own; every reply compared with the one expected.
Round runRound(const std::vector<Exchange>& set) {
  std::atomic<int> issued(0), failed(0), wrong(0);
  std::atomic<bool> firstWrongTaken(false);
  std::string firstWrong;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      for (;;) {
        int n = issued++;
        if (n >= kRoundRequests) break;
        const Exchange& exchange = set[static_cast<size_t>(n) % set.size()];
        int fd = connectFrom(c);
        if (fd < 0) {
          ++failed;
          continue;
        }
        send(fd, exchange.request.data(), exchange.request.size(),
             MSG_NOSIGNAL);
        std::string reply = readAll(fd);
        close(fd);
        if (reply != exchange.reply) {
          ++wrong;
          if (!firstWrongTaken.exchange(true)) firstWrong = reply;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  Round round;
  round.failed = failed;
  round.wrong = wrong;
  round.firstWrong = firstWrong;
  return round;
}

TEST(SteadyMemory, TheSameRequestsRoundAfterRoundAddNothing) {
#if defined(KELVRA_EMULATED)
  GTEST_SKIP() << "not measured under emulation: qemu-user keeps memory for "
                  "every guest thread that has ended, one per connection";
#elif defined(KELVRA_SANITIZED)
  GTEST_SKIP() << "not measured under the sanitizers: they hold freed memory "
                  "back on purpose (the leak checker of the native tests "
                  "covers the service's own allocations there)";
#endif
  Service service;
  start(&service);
  std::thread drain = drainOutput(service);
  const std::string page = exchange("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(isPageReply(page));
  const std::vector<Exchange> set = fixedSet(page);

  std::vector<long> resident;
  for (int r = 0; r < kWarmUpRounds + kMeasuredRounds; ++r) {
    Round round = runRound(set);
    ASSERT_EQ(0, round.failed) << "connections that could not be made";
    ASSERT_EQ(0, round.wrong) << "first wrong reply: " << round.firstWrong;
    ASSERT_TRUE(isRunning(service)) << "the service has ended";
    // Read once the connection threads have ended: what they hold while
    // they run is not what the service keeps.
    waitForSteadyThreads(service.pid);
    resident.push_back(statusField(service.pid, "RssAnon"));
  }

  std::cout << "anonymous resident memory after each round of "
            << kRoundRequests << " requests (kB):";
  for (long kb : resident) std::cout << ' ' << kb;
  std::cout << std::endl;
  EXPECT_LE(resident.back() - resident[kWarmUpRounds - 1], kGrowthBoundKb)
      << "growth over the last " << kMeasuredRounds << " rounds";
  kill(service.pid, SIGKILL);
  drain.join();
  stop(&service);
}

}  // namespace
