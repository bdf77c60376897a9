// Start-up, the listening socket and the accept loop: one detached thread
// per connection.
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge.h"
#include "client_task.h"
#include "constants.h"
#include "handler.h"

// Start routine of every connection thread.
void* clientThread(void* argument) {
  handleClient(static_cast<ClientTask*>(argument));
  return nullptr;
}

namespace {

// Hands one accepted connection to a detached thread of its own. When the
// task or the thread cannot be had, the connection is closed here, since
// nothing else would ever close it.
void startConnection(int32_t fd, JSGlobalContextRef context,
                     const pthread_attr_t* attributes) {
  ClientTask* task = static_cast<ClientTask*>(malloc(sizeof(ClientTask)));
  if (task == nullptr) {
    close(fd);
    return;
  }
  task->socket = fd;
  task->context = context;
  pthread_t thread;
  if (pthread_create(&thread, attributes, clientThread, task) != 0) {
    close(fd);
    free(task);
    return;
  }
  pthread_detach(thread);
}

}  // namespace

int main(int, char**, char**) {
  // Log entries must reach a pipe or a file as they happen.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  puts("=== Kelvra Service ===");
  puts("Modern JavaScript REPL for QNX 8 ARM");
  puts("Features: let/const, arrows, templates, classes\n");

  JSGlobalContextRef context = createGlobalContext();

  int listener = socket(AF_INET, SOCK_STREAM, 0);
  if (listener < 0) {
    perror("Socket creation failed");
    return 1;
  }
  int reuse = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));

  struct sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(kPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(listener, reinterpret_cast<struct sockaddr*>(&address),
           sizeof(address)) < 0) {
    perror("Bind failed");
    return 1;
  }
  if (listen(listener, kListenBacklog) < 0) {
    perror("Listen failed");
    return 1;
  }

  printf("🚀 Service running on port %d\n", kPort);
  printf("📱 BB10 Browser: http://localhost:%d\n", kPort);
  puts("💻 Features: Modern ES6+ JavaScript execution");
  puts("🎯 Ready for let/const, arrows, templates!\n");

  // A peer that closes before its reply is written must not end the process.
  signal(SIGPIPE, SIG_IGN);

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackSize);

  struct sockaddr_in peer;
  socklen_t peerLength = sizeof(peer);
  for (;;) {
    int32_t fd = accept(listener, reinterpret_cast<struct sockaddr*>(&peer),
                        &peerLength);
    // A failed accept (a reset peer, no free descriptor) changes nothing.
    if (fd < 0) continue;
    startConnection(fd, context, &attributes);
  }
}
