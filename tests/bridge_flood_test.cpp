// A flood of short-lived threads through the evaluation bridge, in a test
// program of its own: it takes as many threads as the system gives, so it
// runs alone.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <string>

#include "bridge.h"
#include "constants.h"

namespace {

struct Flood {
  JSGlobalContextRef context;
  std::atomic<long> finished{0};
  std::atomic<long> wrong{0};
};

struct FloodJob {
  Flood* flood;
  long id;
};

void* evaluateOnce(void* argument) {
  FloodJob* job = static_cast<FloodJob*>(argument);
  std::string script =
      "(function (n) { return n * 2; })(" + std::to_string(job->id) + ")";
  char* text = executeJavaScript(job->flood->context, script.c_str());
  if (text == nullptr || std::to_string(job->id * 2) != text) {
    ++job->flood->wrong;
  }
  free(text);
  ++job->flood->finished;
  delete job;
  return nullptr;
}

// As the accept loop does: a detached thread per evaluation, started as fast
// as they can be (thousands are alive at once), each entering the engine once
// and ending. Threads that entered the engine like this, without waiting
// their turn outside it, once made its allocator panic out of memory.
TEST(Bridge, SurvivesAFloodOfShortLivedThreads) {
#ifdef KELVRA_SANITIZED
  GTEST_SKIP() << "the sanitizer runtimes cannot map memory for so many "
                  "threads alive at once";
#endif
  Flood flood;
  flood.context = createGlobalContext();
#ifdef KELVRA_EMULATED
  // Each thread costs the emulator many times more to start, and it keeps
  // memory for every thread that has ended.
  const long kThreads = 5000;
#else
  const long kThreads = 60000;
#endif
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackSize);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  for (long i = 0; i < kThreads; ++i) {
    FloodJob* job = new FloodJob{&flood, i};
    pthread_t thread;
    // Too many threads alive at once: wait for some to end.
    while (pthread_create(&thread, &attributes, evaluateOnce, job) != 0) {
      sched_yield();
    }
  }
  pthread_attr_destroy(&attributes);
  while (flood.finished < kThreads) {
    struct timespec pause = {0, 10000000};
    nanosleep(&pause, nullptr);
  }
  EXPECT_EQ(0, flood.wrong);
}

}  // namespace
