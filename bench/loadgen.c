// Load client for the benchmarks: every request on a connection of its own,
// timed from socket() to the peer's close, with microsecond percentiles
// (ab rounds its percentiles to whole milliseconds, coarser than one round
// trip on loopback).
//
//   loadgen PORT REQUEST_FILE CLIENTS COUNT
//     COUNT requests shared by CLIENTS threads; prints one JSON object.
//   loadgen --thread COUNT
//     Median time from pthread_create (2 MiB stack, as the service's
//     connection threads) to the new thread running, and to its end.
//   loadgen --startup PORT REQUEST_FILE PROGRAM [ARG...]
//     Starts PROGRAM, requests until the first valid reply, prints the time
//     from the start to that reply, then stops PROGRAM.
//
// A request fails when it cannot connect, is reset, or its reply is not
// "HTTP/1.1 200" complete to its Content-Length (or to the close, when it
// has none).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static int gPort;
static char* gRequest;
static size_t gRequestLength;
static long gCount;
static atomic_long gNext;
static atomic_long gFailures;
static double* gLatencies;  // microseconds, one per request

static double nowMicros(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static char* readFile(const char* path, size_t* length) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return NULL;
  struct stat st;
  fstat(fileno(f), &st);
  char* data = malloc((size_t)st.st_size + 1);
  *length = fread(data, 1, (size_t)st.st_size, f);
  fclose(f);
  return data;
}

// Checks that `head` (the first `headLength` bytes of a reply of `total`
// bytes) is a complete 200 reply.
static int replyIsValid(const char* head, size_t headLength, size_t total) {
  if (headLength < 12 || memcmp(head, "HTTP/1.1 200", 12) != 0) return 0;
  const char* end = memmem(head, headLength, "\r\n\r\n", 4);
  if (end == NULL) return 0;
  size_t headerBytes = (size_t)(end - head) + 4;
  for (const char* line = head; line < end;) {
    const char* next = memmem(line, (size_t)(end - line) + 2, "\r\n", 2);
    if (next == NULL) break;
    if ((size_t)(next - line) > 15 &&
        strncasecmp(line, "Content-Length:", 15) == 0) {
      return total == headerBytes + strtoul(line + 15, NULL, 10);
    }
    line = next + 2;
  }
  return total > headerBytes;
}

// One request on a fresh connection. Returns 1 when the reply is valid.
static int requestOnce(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  struct sockaddr_in address = {0};
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)gPort);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ok = 0;
  if (connect(fd, (struct sockaddr*)&address, sizeof(address)) == 0) {
    size_t sent = 0;
    while (sent < gRequestLength) {
      ssize_t n = write(fd, gRequest + sent, gRequestLength - sent);
      if (n <= 0) break;
      sent += (size_t)n;
    }
    char head[4096];
    size_t headLength = 0;
    size_t total = 0;
    char scratch[65536];
    for (;;) {
      ssize_t n = read(fd, scratch, sizeof(scratch));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        total = 0;  // reset: the reply counts as lost
        break;
      }
      if (n == 0) break;
      if (headLength < sizeof(head)) {
        size_t take = (size_t)n < sizeof(head) - headLength
                          ? (size_t)n
                          : sizeof(head) - headLength;
        memcpy(head + headLength, scratch, take);
        headLength += take;
      }
      total += (size_t)n;
    }
    ok = sent == gRequestLength && replyIsValid(head, headLength, total);
  }
  close(fd);
  return ok;
}

static void* clientLoop(void* unused) {
  (void)unused;
  for (;;) {
    long i = atomic_fetch_add(&gNext, 1);
    if (i >= gCount) return NULL;
    double start = nowMicros();
    if (!requestOnce()) atomic_fetch_add(&gFailures, 1);
    gLatencies[i] = nowMicros() - start;
  }
}

static int compareDoubles(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

static double percentile(const double* sorted, long n, double p) {
  long i = (long)(p / 100.0 * (double)(n - 1) + 0.5);
  return sorted[i];
}

static int runLoad(int clients) {
  gLatencies = calloc((size_t)gCount, sizeof(double));
  pthread_t* threads = calloc((size_t)clients, sizeof(pthread_t));
  double start = nowMicros();
  for (int i = 0; i < clients; ++i) {
    pthread_create(&threads[i], NULL, clientLoop, NULL);
  }
  for (int i = 0; i < clients; ++i) pthread_join(threads[i], NULL);
  double seconds = (nowMicros() - start) / 1e6;
  double sum = 0;
  long overOneSecond = 0;  // the mark of a dropped SYN sent again
  for (long i = 0; i < gCount; ++i) {
    sum += gLatencies[i];
    if (gLatencies[i] >= 1e6) ++overOneSecond;
  }
  qsort(gLatencies, (size_t)gCount, sizeof(double), compareDoubles);
  printf(
      "{\"requests\": %ld, \"clients\": %d, \"failures\": %ld, "
      "\"seconds\": %.6f, \"rps\": %.1f, \"mean_us\": %.1f, "
      "\"p50_us\": %.1f, \"p99_us\": %.1f, \"max_us\": %.1f, "
      "\"over_1s\": %ld}\n",
      gCount, clients, atomic_load(&gFailures), seconds, gCount / seconds,
      sum / gCount, percentile(gLatencies, gCount, 50),
      percentile(gLatencies, gCount, 99), gLatencies[gCount - 1],
      overOneSecond);
  return 0;
}

static int runStartup(char** argv) {
  double start = nowMicros();
  pid_t child = fork();
  if (child == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    execvp(argv[0], argv);
    _exit(127);
  }
  double ready = -1;
  while (nowMicros() - start < 10e6) {
    if (requestOnce()) {
      ready = nowMicros() - start;
      break;
    }
    if (waitpid(child, NULL, WNOHANG) == child) {
      child = -1;
      break;
    }
    usleep(200);
  }
  if (child > 0) {
    kill(child, SIGTERM);
    waitpid(child, NULL, 0);
  }
  if (ready < 0) {
    fprintf(stderr, "loadgen: %s never answered\n", argv[0]);
    return 1;
  }
  printf("{\"startup_us\": %.1f}\n", ready);
  return 0;
}

static void* noteStart(void* slot) {
  *(double*)slot = nowMicros();
  return NULL;
}

static int runThreadCost(long count) {
  double* running = calloc((size_t)count, sizeof(double));
  double* ended = calloc((size_t)count, sizeof(double));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 2 * 1024 * 1024);
  for (long i = 0; i < count; ++i) {
    double started;
    double start = nowMicros();
    pthread_t thread;
    pthread_create(&thread, &attributes, noteStart, &started);
    pthread_join(thread, NULL);
    running[i] = started - start;
    ended[i] = nowMicros() - start;
  }
  qsort(running, (size_t)count, sizeof(double), compareDoubles);
  qsort(ended, (size_t)count, sizeof(double), compareDoubles);
  printf("{\"create_to_running_us\": %.1f, \"create_to_joined_us\": %.1f}\n",
         percentile(running, count, 50), percentile(ended, count, 50));
  return 0;
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc == 3 && strcmp(argv[1], "--thread") == 0) {
    return runThreadCost(atol(argv[2]));
  }
  int startup = argc > 1 && strcmp(argv[1], "--startup") == 0;
  if (startup ? argc < 5 : argc != 5) {
    fprintf(stderr,
            "usage: loadgen PORT REQUEST_FILE CLIENTS COUNT\n"
            "       loadgen --thread COUNT\n"
            "       loadgen --startup PORT REQUEST_FILE PROGRAM [ARG...]\n");
    return 2;
  }
  argv += startup;
  gPort = atoi(argv[1]);
  gRequest = readFile(argv[2], &gRequestLength);
  if (gRequest == NULL) {
    perror(argv[2]);
    return 2;
  }
  if (startup) return runStartup(argv + 3);
  gCount = atol(argv[4]);
  int clients = atoi(argv[3]);
  if (gCount < 1 || clients < 1) return 2;
  return runLoad(clients);
}
