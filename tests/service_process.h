// Test helper: starts the built service as a child process, talks to it on
// loopback port 8080 and reads what it holds (descriptors, threads, memory)
// from /proc.
#ifndef KELVRA_TESTS_SERVICE_PROCESS_H_
#define KELVRA_TESTS_SERVICE_PROCESS_H_

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "expected_reply.h"
#include "json_reader.h"

// The command that runs the service binary: the emulator and its options
// when the build is for another architecture, nothing otherwise. The build
// gives it as a list of string literals, each followed by a comma.
#ifdef KELVRA_LAUNCHER
const char* const kLauncher[] = {KELVRA_LAUNCHER nullptr};
#else
const char* const kLauncher[] = {nullptr};
#endif

inline int connectTo8080() {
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

// Connects from loopback address 127.0.0.(2 + client): each client has a
// source address of its own, so that a hundred thousand connections in a
// minute do not run out of local ports on one address.
inline int connectFrom(int client) {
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

inline bool portInUse() {
  int fd = connectTo8080();
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Reads what `fd` gives until `done` holds for it, the stream ends or
// `idleSeconds` pass without a byte.
template <typename Done>
std::string readUntil(int fd, Done done, int idleSeconds = 30) {
  std::string text;
  char buffer[4096];
  while (!done(text)) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, idleSeconds * 1000) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

inline std::string readAll(int fd, int idleSeconds = 30) {
  return readUntil(
      fd, [](const std::string&) { return false; }, idleSeconds);
}

struct Service {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// Starts the binary with `arguments`, under the launcher when there is one
// (the child's process is then the emulator's, which runs the service's
// threads as its own); `inChild`, when given, runs in the child just before
// the exec (to set its resource limits, for instance).
inline Service launch(const std::vector<std::string>& arguments,
                      void (*inChild)() = nullptr) {
  int out[2], err[2];
  EXPECT_EQ(0, pipe(out));
  EXPECT_EQ(0, pipe(err));
  Service service;
  service.pid = fork();
  if (service.pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(out[1]);
    close(err[0]);
    close(err[1]);
    if (inChild != nullptr) inChild();
    std::vector<char*> argv;
    for (const char* const* l = kLauncher; *l != nullptr; ++l)
      argv.push_back(const_cast<char*>(*l));
    argv.push_back(const_cast<char*>(KELVRA_BINARY));
    for (const std::string& a : arguments)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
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
inline std::string start(Service* service,
                         const std::vector<std::string>& arguments = {},
                         void (*inChild)() = nullptr) {
  if (portInUse()) {
    ADD_FAILURE() << "port 8080 is already in use: stop whatever listens there "
                     "before running these tests";
    return "";
  }
  *service = launch(arguments, inChild);
  return readUntil(service->out, [](const std::string& text) {
    return text.find("templates!\n\n") != std::string::npos;
  });
}

inline void stop(Service* service) {
  if (service->pid > 0) {
    kill(service->pid, SIGKILL);
    waitpid(service->pid, nullptr, 0);
  }
  close(service->out);
  close(service->err);
  service->pid = -1;
}

// Whether the service still runs. When it has ended, says how on standard
// error, with what it wrote there, so that a failure shows its cause.
inline bool isRunning(const Service& service) {
  int status = 0;
  if (waitpid(service.pid, &status, WNOHANG) == 0) return true;
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "the service was ended by signal %d\n", WTERMSIG(status));
  } else if (WIFEXITED(status)) {
    fprintf(stderr, "the service exited with status %d\n", WEXITSTATUS(status));
  }
  fprintf(stderr, "its standard error: %s\n", readAll(service.err, 1).c_str());
  return false;
}

// One request on a connection of its own; the reply is all that comes
// until the service closes it.
inline std::string exchange(const std::string& request) {
  int fd = connectTo8080();
  if (fd < 0) return "<no connection>";
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string reply = readAll(fd);
  close(fd);
  return reply;
}

// Reads and drops what the service writes to standard output until it ends.
// Under many requests, one log entry each, an unread pipe would fill and
// every connection thread would wait on it.
inline std::thread drainOutput(const Service& service) {
  return std::thread([fd = service.out] {
    char buffer[65536];
    while (read(fd, buffer, sizeof(buffer)) > 0) {
    }
  });
}

inline std::string postRequest(const std::string& script) {
  return "POST /execute HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
         std::to_string(script.size()) + "\r\n\r\n" + script;
}

// The result member of a JSON reply, or a text saying what was wrong.
inline std::string resultOfReply(const std::string& reply) {
  size_t body = reply.find("\r\n\r\n");
  std::string result;
  if (body == std::string::npos ||
      !readJsonStringMember(reply.substr(body + 4), "result", &result)) {
    return "<bad reply: " + reply + ">";
  }
  return result;
}

inline std::string execute(const std::string& script) {
  return resultOfReply(exchange(postRequest(script)));
}

inline bool isPageReply(const std::string& reply) {
  return reply.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n", 0) ==
             0 &&
         reply.find("</html>\r\n") == reply.size() - 9;
}

// Closes with a reset instead of an orderly close.
inline void resetConnection(int fd) {
  struct linger hard = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close(fd);
}

// Open descriptors of process `pid`, only those numbered below `below` when
// it is given.
inline int openDescriptors(pid_t pid, int below = -1) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (struct dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    if (below < 0 || atoi(entry->d_name) < below) ++count;
  }
  closedir(dir);
  return count;
}

// A numeric field of /proc/PID/status ("Threads", "VmRSS" in kB), or -1.
inline long statusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      return std::stol(line.substr(name.size() + 1));
    }
  }
  return -1;
}

// Polls `condition` every 50 ms until it holds or `seconds` pass; returns
// whether it held. Used where the service releases things on its own time.
template <typename Condition>
bool eventually(Condition condition, int seconds = 20) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (condition()) return true;
    struct timespec pause = {0, 50 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return condition();
}

// Waits (at most two seconds) until the service's thread count holds still:
// connection threads end a little after their connection's close. The
// engine's own helper threads come and go on their own time (they end once
// idle), so a later count may be lower than this one; a connection thread
// that never ends keeps it higher.
inline void waitForSteadyThreads(pid_t pid) {
  long before = -1;
  eventually(
      [&] {
        long now = statusField(pid, "Threads");
        bool still = now == before;
        before = now;
        return still;
      },
      2);
}

#endif  // KELVRA_TESTS_SERVICE_PROCESS_H_
