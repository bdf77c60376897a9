// Fault tests of the built service: hostile, slow and resetting peers, no
// free descriptor, no room for a thread, runaway and recursive scripts, and
// what a script can reach. Each checks that the service goes on answering and
// gives back every descriptor and thread it took.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>

#include <string>
#include <thread>
#include <vector>

#include "service_process.h"

namespace {

struct Baseline {
  int descriptors;
  long threads;
};

// What the idle service holds, once it has served one request of each kind
// (the engine starts its own threads and descriptors on first use).
Baseline warmUp(const Service& service) {
  EXPECT_EQ("4", execute("2 + 2"));
  EXPECT_TRUE(isPageReply(exchange("GET / HTTP/1.1\r\n\r\n")));
  Baseline baseline;
  waitForSteadyThreads(service.pid);
  baseline.descriptors = openDescriptors(service.pid);
  baseline.threads = statusField(service.pid, "Threads");
  return baseline;
}

// The service answers and has given back what the faults made it take.
void expectRecovered(const Service& service, const Baseline& baseline) {
  ASSERT_TRUE(isRunning(service)) << "the service has ended";
  EXPECT_EQ("ok", execute("'ok'"));
  EXPECT_TRUE(isPageReply(exchange("GET / HTTP/1.1\r\n\r\n")));
  EXPECT_TRUE(eventually([&] {
    return openDescriptors(service.pid) == baseline.descriptors &&
           statusField(service.pid, "Threads") <= baseline.threads;
  })) << "descriptors "
      << openDescriptors(service.pid) << " (baseline " << baseline.descriptors
      << "), threads " << statusField(service.pid, "Threads") << " (baseline "
      << baseline.threads << ")";
}

// True when the service has closed `fd` without sending a byte.
bool closedWithoutReply(int fd, int seconds) {
  struct pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, seconds * 1000) <= 0) return false;
  char byte;
  return read(fd, &byte, 1) == 0;
}

void sendText(int fd, const std::string& text) {
  send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

TEST(Fault, PeersThatResetAtAnyPointLeaveNothingBehind) {
  Service service;
  start(&service);
  Baseline baseline = warmUp(service);
  const std::string longScript =
      "for (let i = 0; i < 1e5; i++); 'x'.repeat(200000)";
  // Each way of leaving: what the peer sends, and how much of the reply it
  // reads, before it resets.
  const struct {
    const char* name;
    std::string request;
    size_t readBeforeReset;
  } cases[] = {
      {"nothing sent", "", 0},
      {"half a request line", "POST /exe", 0},
      {"header lines without their end", "POST /execute HTTP/1.1\r\nHost: x",
       0},
      {"body shorter than announced",
       "POST /execute HTTP/1.1\r\nContent-Length: 50\r\n\r\n1+", 0},
      {"while the script runs", postRequest(longScript), 0},
      {"inside the JSON reply", postRequest(longScript), 1000},
      {"inside the page reply", "GET / HTTP/1.1\r\n\r\n", 100},
      {"too large a request",
       "POST /execute HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 10},
  };
  for (int round = 0; round < 25; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      int fd = connectTo8080();
      ASSERT_GE(fd, 0);
      sendText(fd, c.request);
      size_t got = 0;
      char buffer[512];
      while (got < c.readBeforeReset) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      resetConnection(fd);
    }
  }
  expectRecovered(service, baseline);
  stop(&service);
}

const rlim_t kOpenFilesLimit = 64;

void limitOpenFiles() {
  struct rlimit limit = {kOpenFilesLimit, kOpenFilesLimit};
  setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(Fault, RidesOutDescriptorExhaustion) {
  Service service;
  start(&service, {}, limitOpenFiles);
  Baseline baseline = warmUp(service);

  // Idle peers take every free descriptor; the connections after them wait
  // in the listen queue (which holds them all: fewer than the backlog) while
  // every accept fails.
  // Descriptors the service inherited above the limit take no slot.
  const int limit = static_cast<int>(kOpenFilesLimit);
  const int freeDescriptors = limit - openDescriptors(service.pid, limit);
  std::vector<int> idle;
  for (int i = 0; i < freeDescriptors; ++i) {
    int fd = connectTo8080();
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  ASSERT_TRUE(eventually([&] {
    return openDescriptors(service.pid, limit) == limit;
  })) << openDescriptors(service.pid, limit);
  const int kWaiting = 6;
  std::vector<int> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    int fd = connectTo8080();
    ASSERT_GE(fd, 0);
    sendText(fd, "GET / HTTP/1.1\r\n\r\n");
    waiting.push_back(fd);
  }
  // Give the accept loop time to meet the exhaustion.
  struct pollfd p = {waiting[0], POLLIN, 0};
  EXPECT_EQ(0, poll(&p, 1, 500)) << "a waiting connection was answered while "
                                    "no descriptor was free";
  ASSERT_TRUE(isRunning(service));

  // Once descriptors are free again the waiting connections are served.
  for (int fd : idle) close(fd);
  for (int i = 0; i < kWaiting; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(isPageReply(readAll(waiting[i])));
    close(waiting[i]);
  }
  // A failed accept is not reported.
  struct pollfd err = {service.err, POLLIN, 0};
  EXPECT_EQ(0, poll(&err, 1, 0)) << readAll(service.err, 1);
  expectRecovered(service, baseline);
  stop(&service);
}

TEST(Fault, ThreadStartFailureClosesTheConnection) {
#if defined(KELVRA_SANITIZED)
  GTEST_SKIP() << "the sanitizer runtimes map memory of their own for every "
                  "thread; an address-space limit ends them";
#endif
#if defined(KELVRA_EMULATED)
  GTEST_SKIP() << "qemu-user ignores an address-space limit set on it from "
                  "outside, so no thread start of the service can be made to "
                  "fail";
#endif
  Service service;
  start(&service);
  Baseline baseline = warmUp(service);
  // An address-space limit just above what the service maps leaves no room
  // for a new thread's stack. (A process-count limit would not bind a
  // process running as root.)
  long mapped = statusField(service.pid, "VmSize");
  ASSERT_GT(mapped, 0);
  struct rlimit tight = {static_cast<rlim_t>(mapped + 512) * 1024,
                         RLIM_INFINITY};
  struct rlimit open = {RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(0, prlimit(service.pid, RLIMIT_AS, &tight, nullptr))
      << strerror(errno);

  // A stack kept from an earlier thread may still serve one connection:
  // every connection either has a thread (and waits for its request) or has
  // been closed.
  const int kConnections = 8;
  std::vector<int> fds;
  for (int i = 0; i < kConnections; ++i) {
    int fd = connectTo8080();
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  int closed = 0;
  for (int fd : fds) closed += closedWithoutReply(fd, 2) ? 1 : 0;
  long served = statusField(service.pid, "Threads") - baseline.threads;
  ASSERT_EQ(0, prlimit(service.pid, RLIMIT_AS, &open, nullptr));
  EXPECT_GE(closed, kConnections - 1);
  EXPECT_EQ(kConnections, closed + served);

  for (int fd : fds) close(fd);
  expectRecovered(service, baseline);
  stop(&service);
}

TEST(Fault, SlowPeersHoldUpNoOtherConnection) {
  Service service;
  start(&service);
  Baseline baseline = warmUp(service);
  // Peers that stop before their request is complete; each is still waited
  // for, on a thread of its own.
  const struct {
    const char* name;
    std::string sent;
    bool answeredAtEnd;  // the page reply once the peer ends its side
  } slow[] = {
      {"nothing", "", true},
      {"a beginning of the request line", "POST /exe", false},
      {"header lines without their end", "POST /execute HTTP/1.1\r\nHost: x",
       false},
      {"part of the announced body",
       "POST /execute HTTP/1.1\r\nContent-Length: 20\r\n\r\n1 +", false},
  };
  const int kEach = 10;
  std::vector<int> fds;
  for (const auto& s : slow) {
    for (int i = 0; i < kEach; ++i) {
      int fd = connectTo8080();
      ASSERT_GE(fd, 0);
      sendText(fd, s.sent);
      fds.push_back(fd);
    }
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(isPageReply(exchange("GET / HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(std::to_string(i * i), execute(std::to_string(i) + " ** 2"));
    EXPECT_EQ(
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nNo "
        "favicon\r\n",
        exchange("GET /favicon.ico HTTP/1.1\r\n\r\n"));
  }
  size_t next = 0;
  for (const auto& s : slow) {
    for (int i = 0; i < kEach; ++i, ++next) {
      SCOPED_TRACE(s.name);
      shutdown(fds[next], SHUT_WR);
      std::string reply = readAll(fds[next]);
      if (s.answeredAtEnd) {
        EXPECT_TRUE(isPageReply(reply));
      } else {
        EXPECT_EQ("", reply);
      }
      close(fds[next]);
    }
  }
  expectRecovered(service, baseline);
  stop(&service);
}

TEST(Fault, UnboundedRecursionOnManyThreadsEachEndsInRangeError) {
  Service service;
  start(&service);
  Baseline baseline = warmUp(service);
  const int kClients = 16;
  std::vector<std::string> results(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([i, &results] {
      std::string f = "deep" + std::to_string(i);
      // Alternating with a variant that grows the frame, so both shallow and
      // wide frames meet the engine's limit.
      results[i] = execute(
          i % 2 == 0
              ? "function " + f + "() { return " + f + "() + 1; } " + f + "()"
              : "function " + f + "(a, b, c) { let x = [a, b]; " + "return " +
                    f + "(x, c, a) + 1; } " + f + "(1, 2, 3)");
    });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ("Error: RangeError: Maximum call stack size exceeded.",
              results[i]);
  }
  expectRecovered(service, baseline);
  stop(&service);
}

TEST(Fault, ScriptsReachNoCapabilityOfTheHost) {
  Service service;
  start(&service);
  // The usual names of module, process, file and network interfaces of
  // script hosts.
  const char* const hostNames[] = {
      "require",
      "module",
      "exports",
      "process",
      "Deno",
      "Bun",
      "fetch",
      "XMLHttpRequest",
      "WebSocket",
      "Worker",
      "importScripts",
      "File",
      "FileReader",
      "Blob",
      "window",
      "document",
      "navigator",
      "location",
      "setTimeout",
      "load",
      "read",
      "readFile",
      "readline",
      "print",
      "quit",
      "system",
      "os",
      "std",
      "$vm",
      "gc",
  };
  for (const char* name : hostNames) {
    SCOPED_TRACE(name);
    EXPECT_EQ("undefined", execute(std::string("typeof ") + name));
  }
  // Whatever the engine adds to the global object must be one of the
  // language's own built-ins; a new name here needs a look before it is let
  // in. WebAssembly computes only; console only writes to the engine's log.
  EXPECT_EQ(
      "AggregateError Array ArrayBuffer Atomics BigInt BigInt64Array "
      "BigUint64Array Boolean DataView Date Error EvalError "
      "FinalizationRegistry Float16Array Float32Array Float64Array Function "
      "Infinity Int16Array Int32Array Int8Array Intl Iterator JSON Map Math "
      "NaN Number Object Promise Proxy RangeError ReferenceError Reflect "
      "RegExp Set String Symbol SyntaxError TypeError URIError Uint16Array "
      "Uint32Array Uint8Array Uint8ClampedArray WeakMap WeakRef WeakSet "
      "WebAssembly console decodeURI decodeURIComponent encodeURI "
      "encodeURIComponent escape eval globalThis isFinite isNaN parseFloat "
      "parseInt undefined unescape",
      execute("Object.getOwnPropertyNames(globalThis).sort().join(' ')"));
  // No module can be loaded: a dynamic import is rejected.
  execute(
      "var imported = 'pending'; import('fs').then(function () { imported = "
      "'loaded'; }, function (e) { imported = 'rejected: ' + e; })");
  EXPECT_EQ("rejected: Error: Could not import the module 'fs'.",
            execute("imported"));
  stop(&service);
}

}  // namespace
