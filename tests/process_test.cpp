// Tests of the built service as a process: start-up output, start-up
// failure, and serving real connections on port 8080.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "service_process.h"

namespace {

// Runs the built binary as a child process and checks what an outside client sees: its output, its
// exit status and its replies on port 8080. Most tests call start(), which returns once the ready
// text has been read, then talk to the service through execute() and exchange(), and end with
// stop(). The port is fixed, so only one service can run at a time, and a test that left one
// behind would make the next start() fail. What start() has read from the output pipe is gone;
// later reads see only the log after it.
const char kReadyOutput[] =
    "=== Kelvra Service ===\n"
    "Modern JavaScript REPL for QNX 8 ARM\n"
    "Features: let/const, arrows, templates, classes\n"
    "\n"
    "\xF0\x9F\x9A\x80 Service running on port 8080\n"
    "\xF0\x9F\x93\xB1 BB10 Browser: http://localhost:8080\n"
    "\xF0\x9F\x92\xBB Features: Modern ES6+ JavaScript execution\n"
    "\xF0\x9F\x8E\xAF Ready for let/const, arrows, templates!\n"
    "\n";

TEST(Process, StartsListensAndIgnoresArguments) {
  const std::vector<std::vector<std::string>> argumentLists = {
      {}, {"--port", "9090"}, {"-h", "extra", "arguments"}};
  for (const auto& arguments : argumentLists) {
    SCOPED_TRACE(arguments.size());
    Service service;
    // Equality with the whole text also shows that nothing else is printed before the service is
    // ready.
    EXPECT_EQ(kReadyOutput, start(&service, arguments));
    // execute() connects to 8080, so an answer after `--port 9090` proves that the argument had no
    // effect.
    EXPECT_EQ("4", execute("2 + 2"));
    EXPECT_TRUE(isPageReply(exchange("GET / HTTP/1.1\r\n\r\n")));
    EXPECT_EQ(
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n\r\nNo "
        "favicon\r\n",
        exchange("GET /favicon.ico HTTP/1.1\r\n\r\n"));
    stop(&service);
  }
}

TEST(Process, KeepsDefinitionsAcrossConnectionsAndLogsEach) {
  Service service;
  start(&service);
  EXPECT_EQ("42", execute("let kept = 42; kept"));
  EXPECT_EQ("43", execute("kept + 1"));
  // start() has consumed the ready text, so this reads log entries only. Waiting for the second
  // script's entry ensures that the first one, checked below, is in `log` as well.
  std::string log = readUntil(service.out, [](const std::string& text) {
    return text.find("kept + 1...\n") != std::string::npos;
  });
  EXPECT_NE(std::string::npos,
            log.find("Request: POST /execute HTTP/1.1\r\nHost: "
                     "localhost\r\nContent-Length: "
                     "19\r\n\r\nlet kept = 42; kept...\n"))
      << log;
  stop(&service);
}

TEST(Process, BindFailureIsReportedWithExitStatusOne) {
  ASSERT_FALSE(portInUse()) << "port 8080 is already in use";
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  // Earlier tests' connections may still be in TIME_WAIT on the port.
  int reuse = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(
      0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)))
      << strerror(errno);
  // On Linux two sockets with SO_REUSEADDR can both bind a port as long as neither listens, so
  // bind() alone might not make the service fail.
  ASSERT_EQ(0, listen(holder, 1));

  // launch() instead of start(), which would refuse because the port is taken.
  Service service = launch({});
  int status = 0;
  ASSERT_EQ(service.pid, waitpid(service.pid, &status, 0));
  // The child is already reaped. With -1, stop() only closes the pipes and does not signal a pid
  // that may by now belong to another process.
  service.pid = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
  // Never satisfied, so readUntil() goes on to the end of the stream. That end comes because
  // launch() closed the parent's write ends and the child has exited.
  auto all = [](const std::string&) { return false; };
  EXPECT_EQ(
      "=== Kelvra Service ===\nModern JavaScript REPL for QNX 8 ARM\n"
      "Features: let/const, arrows, templates, classes\n\n",
      readUntil(service.out, all));
  EXPECT_EQ(std::string("Bind failed: ") + strerror(EADDRINUSE) + "\n",
            readUntil(service.err, all));
  stop(&service);
  close(holder);
}

TEST(Process, RestartRightAfterStopBindsAgain) {
  Service service;
  start(&service);
  // Connections that the service closed first leave the port in TIME_WAIT.
  for (int i = 0; i < 5; ++i)
    EXPECT_TRUE(isPageReply(exchange("GET / HTTP/1.1\r\n\r\n")));
  // stop() waits for the killed process, so its listening socket is gone before the next start()
  // looks at the port.
  stop(&service);
  EXPECT_EQ(kReadyOutput, start(&service));
  EXPECT_EQ("2", execute("1 + 1"));
  stop(&service);
}

TEST(Process, ServesManyConcurrentConnections) {
  Service service;
  start(&service);
  const int kClients = 64;
  std::vector<std::string> results(kClients);
  std::vector<bool> pages(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([i, &results, &pages] {
      std::string n = std::to_string(i);
      // Definitions outlive a connection, so each client uses a variable of its own. Client 5
      // sends `var c5 = 5; c5 * 2` and must get 10; a reply meant for another client would show.
      results[i] = execute("var c" + n + " = " + n + "; c" + n + " * 2");
      pages[i] = isPageReply(exchange("GET / HTTP/1.1\r\n\r\n"));
    });
  }
  for (std::thread& client : clients) client.join();
  for (int i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::to_string(i * 2), results[i]);
    EXPECT_TRUE(pages[i]);
  }
  stop(&service);
}

TEST(Process, PeersThatResetDoNotEndTheService) {
  Service service;
  start(&service);
  // Each round resets three connections: one that sent nothing, one with a script under way and
  // one that asked for the page.
  for (int i = 0; i < 20; ++i) {
    int fd = connectTo8080();
    ASSERT_GE(fd, 0);
    resetConnection(fd);
    fd = connectTo8080();
    ASSERT_GE(fd, 0);
    // Reset while the script runs, so the reply meets a closed peer.
    std::string request =
        "POST /execute HTTP/1.1\r\n\r\nfor (let i = 0; i < 2e6; i++); "
        "'x'.repeat(100000)";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    resetConnection(fd);
    fd = connectTo8080();
    ASSERT_GE(fd, 0);
    send(fd, "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL);
    resetConnection(fd);
  }
  EXPECT_EQ("ok", execute("'ok'"));
  // With WNOHANG, waitpid() returns 0 as long as the child has not ended.
  EXPECT_EQ(0, waitpid(service.pid, nullptr, WNOHANG))
      << "the service has ended";
  stop(&service);
}

TEST(Process, RunawayScriptHoldsUpNoPageReply) {
  Service service;
  start(&service);
  std::atomic<bool> runawayAnswered(false);
  std::string runaway;
  std::thread slow([&] {
    // The reply is stored before the flag is raised, and the main thread reads `runaway` only
    // after the join.
    runaway = execute("while (true) {}");
    runawayAnswered = true;
  });
  // Once the runaway script holds the engine, short ones wait behind it.
  readUntil(service.out, [](const std::string& text) {
    return text.find("while (true) {}...\n") != std::string::npos;
  });
  const int kShort = 8;
  // Sized before the threads start, so each writes to its own existing element and the vector
  // never reallocates.
  std::vector<std::string> quick(kShort);
  std::vector<std::thread> fast;
  for (int i = 0; i < kShort; ++i) {
    fast.emplace_back([i, &quick] {
      std::string n = std::to_string(i);
      quick[i] = execute("var short" + n + " = " + n + " * 7; short" + n);
    });
  }
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(isPageReply(exchange("GET / HTTP/1.1\r\n\r\n")));
    // Checked after every page reply: a flag still down means that the runaway script had not been
    // answered by then.
    EXPECT_FALSE(runawayAnswered)
        << "the page reply waited for the runaway script";
  }
  slow.join();
  for (std::thread& t : fast) t.join();
  EXPECT_EQ("Error: JavaScript execution terminated.", runaway);
  for (int i = 0; i < kShort; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::to_string(i * 7), quick[i]);
  }
  stop(&service);
}

// glibc takes the default stack size of new threads from this limit. With
// 128 KiB, the engine cannot even begin an evaluation on a thread of that
// size.
void limitStack() {
  struct rlimit limit;
  getrlimit(RLIMIT_STACK, &limit);
  // Only the soft limit is lowered; the hard one is written back as read. launch() calls this in
  // the child before the exec, which keeps limits, so the test process itself is unaffected.
  limit.rlim_cur = 128 * 1024;
  setrlimit(RLIMIT_STACK, &limit);
}

// The connection threads take their stack size from the service, not from the
// platform's default.
TEST(Process, RecursionOnASmallDefaultStackStillMeetsTheEngineLimit) {
  Service service;
  start(&service, {}, limitStack);
  // The `+ 1` after the call leaves work in every frame, so the recursion really uses up stack.
  EXPECT_EQ("Error: RangeError: Maximum call stack size exceeded.",
            execute("function f(n) { return f(n + 1) + 1; } f(0)"));
  // Deep, but well within the engine's usual depth; a stack of 512 KiB does
  // not reach it.
  EXPECT_EQ("5000",
            execute("function d(n) { return n == 0 ? 0 : d(n - 1) + 1; } "
                    "d(5000)"));
  // An ordinary script after the overflow shows that the engine is still usable.
  EXPECT_EQ("42", execute("6 * 7"));
  EXPECT_TRUE(isRunning(service));
  stop(&service);
}

}  // namespace
