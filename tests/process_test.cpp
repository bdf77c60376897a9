// Tests of the built service as a process: start-up output, start-up
// failure, and serving real connections on port 8080.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "json_reader.h"

namespace {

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

int connectTo8080() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(8080);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
      0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool portInUse() {
  int fd = connectTo8080();
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Reads what `fd` gives until `done` holds for it, the stream ends or thirty
// seconds pass without a byte.
template <typename Done>
std::string readUntil(int fd, Done done) {
  std::string text;
  char buffer[4096];
  while (!done(text)) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 30000) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

struct Service {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

Service launch(const std::vector<std::string>& arguments) {
  int out[2], err[2];
  EXPECT_EQ(0, pipe(out));
  EXPECT_EQ(0, pipe(err));
  Service service;
  service.pid = fork();
  if (service.pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KELVRA_BINARY));
    for (const std::string& a : arguments)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KELVRA_BINARY, argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  service.out = out[0];
  service.err = err[0];
  return service;
}

// Starts the service and waits until it says it is ready, which it does once
// it listens. Returns what it wrote to standard output until then.
std::string start(Service* service,
                  const std::vector<std::string>& arguments = {}) {
  if (portInUse()) {
    ADD_FAILURE() << "port 8080 is already in use: stop whatever listens there "
                     "before running these tests";
    return "";
  }
  *service = launch(arguments);
  return readUntil(service->out, [](const std::string& text) {
    return text.find("templates!\n\n") != std::string::npos;
  });
}

void stop(Service* service) {
  if (service->pid > 0) {
    kill(service->pid, SIGKILL);
    waitpid(service->pid, nullptr, 0);
  }
  close(service->out);
  close(service->err);
  service->pid = -1;
}

// One request on a connection of its own; the reply is all that comes
// until the service closes it.
std::string exchange(const std::string& request) {
  int fd = connectTo8080();
  if (fd < 0) return "<no connection>";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply = readUntil(fd, [](const std::string&) { return false; });
  close(fd);
  return reply;
}

std::string execute(const std::string& script) {
  std::string reply =
      exchange("POST /execute HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
               std::to_string(script.size()) + "\r\n\r\n" + script);
  size_t body = reply.find("\r\n\r\n");
  std::string result;
  if (body == std::string::npos ||
      !readJsonStringMember(reply.substr(body + 4), "result", &result)) {
    return "<bad reply: " + reply + ">";
  }
  return result;
}

bool isPageReply(const std::string& reply) {
  return reply.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", 0) ==
             0 &&
         reply.find("</html>\r\n") == reply.size() - 9;
}

TEST(Process, StartsListensAndIgnoresArguments) {
  const std::vector<std::vector<std::string>> argumentLists = {
      {}, {"--port", "9090"}, {"-h", "extra", "arguments"}};
  for (const auto& arguments : argumentLists) {
    SCOPED_TRACE(arguments.size());
    Service service;
    EXPECT_EQ(kReadyOutput, start(&service, arguments));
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
  ASSERT_EQ(0, listen(holder, 1));

  Service service = launch({});
  int status = 0;
  ASSERT_EQ(service.pid, waitpid(service.pid, &status, 0));
  service.pid = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(1, WEXITSTATUS(status));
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

// Closes with a reset instead of an orderly close.
void resetConnection(int fd) {
  struct linger hard = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close(fd);
}

TEST(Process, PeersThatResetDoNotEndTheService) {
  Service service;
  start(&service);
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
  EXPECT_EQ(0, waitpid(service.pid, nullptr, WNOHANG))
      << "the service has ended";
  stop(&service);
}

TEST(Process, RunawayScriptHoldsUpNoPageReply) {
  Service service;
  start(&service);
  std::atomic<bool> runawayAnswered(false);
  std::string runaway, quick;
  std::thread slow([&] {
    runaway = execute("while (true) {}");
    runawayAnswered = true;
  });
  // Once the runaway script holds the engine, a short one waits behind it.
  std::string log = readUntil(service.out, [](const std::string& text) {
    return text.find("while (true) {}...\n") != std::string::npos;
  });
  std::thread fast([&] { quick = execute("6 * 7"); });
  EXPECT_TRUE(isPageReply(exchange("GET / HTTP/1.1\r\n\r\n")));
  EXPECT_FALSE(runawayAnswered)
      << "the page reply waited for the runaway script";
  slow.join();
  fast.join();
  EXPECT_EQ("Error: JavaScript execution terminated.", runaway);
  EXPECT_EQ("42", quick);
  stop(&service);
}

}  // namespace
