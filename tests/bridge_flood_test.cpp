// A flood of short-lived threads through the evaluation bridge, in a test
// program of its own, with a bounded number of them alive at once.
#include <gtest/gtest.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>

#include "bridge.h"
#include "constants.h"

namespace {

// Threads started in all, each entering the engine once. Under emulation
// each costs many times more to start, and the emulator keeps memory for
// every thread that has ended.
#ifdef KELVRA_EMULATED
const long kThreads = 5000;
#else
const long kThreads = 60000;
#endif
// At most this many of them alive at once (fewer where the system's limits
// are small, see aliveBound): enough to crowd the engine, few enough to leave
// the machine's threads and process ids to everything else on it.
const long kMaxAlive = 2048;

struct Flood {
  JSGlobalContextRef context;
  sem_t slots;  // one per thread that may still start
  std::atomic<long> finished{0};
  std::atomic<long> wrong{0};
};

struct FloodJob {
  Flood* flood;
  long id;
};

void* evaluateOnce(void* argument) {
  FloodJob* job = static_cast<FloodJob*>(argument);
  Flood* flood = job->flood;
  std::string script =
      "(function (n) { return n * 2; })(" + std::to_string(job->id) + ")";
  char* text = executeJavaScript(flood->context, script.c_str());
  if (text == nullptr || std::to_string(job->id * 2) != text) ++flood->wrong;
  free(text);
  delete job;
  ++flood->finished;
  // The last thing the thread does: its slot goes to the next one.
  sem_post(&flood->slots);
  return nullptr;
}

// A number from a file of /proc, or -1.
long readNumber(const char* path) {
  std::ifstream file(path);
  long value = -1;
  if (!(file >> value)) return -1;
  return value;
}

// kMaxAlive, or an eighth of the system's thread or process-id limit where
// that is smaller.
long aliveBound() {
  long bound = kMaxAlive;
  for (const char* path :
       {"/proc/sys/kernel/threads-max", "/proc/sys/kernel/pid_max"}) {
    long limit = readNumber(path);
    if (limit > 0) bound = std::min(bound, std::max(limit / 8, 1L));
  }
  return bound;
}

// Threads of this process now, from the kernel's count, or -1.
long threadsNow() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 8, "Threads:") == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// As the accept loop does: a detached thread per evaluation, each started as
// soon as a slot is free, entering the engine once and ending, so that the
// engine sees a long churn of threads it has never met. Without the bridge's
// turn the engine once aborted or ran out of memory here with tens of
// thousands of threads alive at once; at this bound that did not show in a
// run without the turn, so what this test holds is the churn itself: every
// thread answered, none lost, and the machine left usable.
TEST(Bridge, SurvivesAFloodOfShortLivedThreads) {
#ifdef KELVRA_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes cannot map memory for so many "
                  "threads alive at once";
#endif
  const long bound = aliveBound();
  Flood flood;
  flood.context = createGlobalContext();
  ASSERT_EQ(0, sem_init(&flood.slots, 0, static_cast<unsigned>(bound)));
  const long before = threadsNow();
  long peak = before;

  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  long failedStarts = 0;
  for (long i = 0; i < kThreads; ++i) {
    while (sem_wait(&flood.slots) != 0) {
    }
    FloodJob* job = new FloodJob{&flood, i};
    pthread_t thread;
    while (pthread_create(&thread, &attributes, evaluateOnce, job) != 0) {
      // The system ran short of threads even so: wait and try again.
      ++failedStarts;
      struct timespec pause = {0, 1000000};
      nanosleep(&pause, nullptr);
    }
    if (i % 16 == 0) peak = std::max(peak, threadsNow());
  }
  pthread_attr_destroy(&attributes);
  // Every slot back: every thread has finished.
  for (long i = 0; i < bound; ++i) {
    while (sem_wait(&flood.slots) != 0) {
    }
  }
  sem_destroy(&flood.slots);

  EXPECT_EQ(kThreads, flood.finished);
  EXPECT_EQ(0, flood.wrong);
  // A thread gives its slot back just before it ends, so a few more than the
  // bound may be seen for a moment; far more would mean the bound leaks.
  EXPECT_LE(peak - before, bound + bound / 4) << "alive at most: " << peak;
  printf(
      "threads alive at most: %ld (bound %ld, %ld before the flood), %ld "
      "starts retried\n",
      peak, bound, before, failedStarts);
}

}  // namespace
