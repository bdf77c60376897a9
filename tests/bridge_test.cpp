// Tests of the evaluation bridge, with the real engine.
#include "bridge.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <iostream>
#include <string>
#include <vector>

#include "constants.h"

namespace {

std::string evaluate(JSGlobalContextRef context, const std::string& script) {
  char* text = executeJavaScript(context, script.c_str());
  EXPECT_NE(nullptr, text);
  if (text == nullptr) return "<null>";
  std::string result = text;
  free(text);
  return result;
}

struct EvalCase {
  std::string script;
  std::string result;
};

// One fresh context, the cases in order: later cases see what earlier ones
// defined.
TEST(Bridge, EvaluatesInOneSharedContext) {
  JSGlobalContextRef context = createGlobalContext();
  const EvalCase cases[] = {
      {"2 + 2", "4"},
      {"[1,2,3].map(x => x**2)", "1,4,9"},
      {"let x = 42; x", "42"},
      {"let x = 42; x",
       "Error: SyntaxError: Can't create duplicate variable: 'x'"},
      {"x", "42"},
      {"y", "Error: ReferenceError: Can't find variable: y"},
      {"1 +", "Error: SyntaxError: Unexpected end of script"},
      {"function down() { return down(); } down()",
       "Error: RangeError: Maximum call stack size exceeded."},
      {"", "undefined"},
      {"'plain text'", "plain text"},
      {"''", ""},
      {"throw 'boom'", "Error: boom"},
      {"throw ''", "Error: "},
      {"throw undefined", "Error: undefined"},
      {"new TypeError('bad')", "TypeError: bad"},
      {"new Error('')", "Error"},
      {"throw new Error('twice')", "Error: Error: twice"},
      {"function later() { return 'defined'; }", "undefined"},
      {"var plain = 5", "undefined"},
      {"later() + plain", "defined5"},
      {"'caf\\u00e9 \\u20ac'", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"'\\u{1F680}'", "\xF0\x9F\x9A\x80"},
      {"'a\\uD800b'", "a"},
      {"'\\uDC00abc'", ""},
      {"'a\\u0000b'", "a"},
      {"var ran = 1; \xFF", "Error: Script is not valid UTF-8"},
      {"typeof ran", "undefined"},
      {"Symbol('s')", "Error: TypeError: Cannot convert a symbol to a string"},
      {"throw Symbol('t')",
       "Error: TypeError: Cannot convert a symbol to a string"},
      {"({toString() { throw new Error('nope'); }})", "Error: Error: nope"},
      {"({toString() { throw Symbol(); }})",
       "Error: The value cannot be converted to a string"},
      {"var seen = 0; Promise.resolve(7).then(v => { seen = v; }); 'queued'",
       "queued"},
      {"seen", "7"},
  };
  for (const EvalCase& c : cases) {
    SCOPED_TRACE(c.script);
    EXPECT_EQ(c.result, evaluate(context, c.script));
  }
}

TEST(Bridge, ObjectWithoutPrototypeGetsTheConversionError) {
  JSGlobalContextRef context = createGlobalContext();
  std::string result = evaluate(context, "Object.create(null)");
  EXPECT_EQ(0u, result.rfind("Error: TypeError: ", 0)) << result;
}

#ifdef KELVRA_HAVE_EXECUTION_TIME_LIMIT
double clockSeconds(clockid_t clock) {
  struct timespec now;
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

// The promised limit, written out rather than taken from the service's
// constant, so that a changed limit fails here. Measured stops come within
// 20 ms of it, idle or loaded, natively and under emulation.
const double kLimitSeconds = 10.0;
const double kStopMarginSeconds = 2.0;

// The engine counts the limit in the evaluating thread's own CPU time, which
// a busy machine or an emulator stretches on the clock; so the stop is held
// there, close above the limit, and never sooner than the limit on the clock.
TEST(Bridge, RunawayScriptIsStoppedAndTheContextStaysUsable) {
  JSGlobalContextRef context = createGlobalContext();
  EXPECT_EQ("undefined", evaluate(context, "var kept = 'still here'"));
  double wallBegin = clockSeconds(CLOCK_MONOTONIC);
  double cpuBegin = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
  EXPECT_EQ("Error: JavaScript execution terminated.",
            evaluate(context, "while (true) {}"));
  double cpu = clockSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuBegin;
  double wall = clockSeconds(CLOCK_MONOTONIC) - wallBegin;
  EXPECT_GE(wall, kLimitSeconds);
  EXPECT_GE(cpu, kLimitSeconds);
  EXPECT_LT(cpu, kLimitSeconds + kStopMarginSeconds)
      << "stopped after " << cpu << " s of CPU time";
  std::cout << "stopped after " << cpu << " s of CPU time, " << wall
            << " s on the clock" << std::endl;
  EXPECT_EQ("2", evaluate(context, "1 + 1"));
  EXPECT_EQ("still here", evaluate(context, "kept"));
}
#endif

struct ThreadJob {
  JSGlobalContextRef context;
  int id;
  int rounds;
  std::vector<std::string> mismatches;
};

// Each round defines a global of its own thread and reads it back in a
// second evaluation, so interleaved evaluations would show.
void* evaluateRounds(void* argument) {
  ThreadJob* job = static_cast<ThreadJob*>(argument);
  for (int i = 0; i < job->rounds; ++i) {
    std::string name = "t" + std::to_string(job->id);
    std::string value = std::to_string(job->id * 100000 + i);
    std::string set = "var " + name + " = " + value + "; " + name;
    char* first = executeJavaScript(job->context, set.c_str());
    if (first == nullptr || value != first) {
      job->mismatches.push_back(set + " -> " + (first ? first : "<null>"));
    }
    free(first);
    char* recursion = executeJavaScript(
        job->context, "(function r(n) { return r(n + 1) + 1; })(0)");
    if (recursion == nullptr ||
        std::string(recursion) !=
            "Error: RangeError: Maximum call stack size exceeded.") {
      job->mismatches.push_back(std::string("recursion -> ") +
                                (recursion ? recursion : "<null>"));
    }
    free(recursion);
  }
  return nullptr;
}

// Runs `body` on `count` threads at once, each with its own job, on the
// connection threads' stack size, and waits for them all.
void runOnThreads(void* (*body)(void*), ThreadJob* jobs, int count) {
  std::vector<pthread_t> threads(static_cast<size_t>(count));
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kThreadStackSize);
  int started = 0;
  while (started < count && pthread_create(&threads[started], &attributes, body,
                                           &jobs[started]) == 0) {
    ++started;
  }
  EXPECT_EQ(count, started) << "threads that could not be started";
  for (int t = 0; t < started; ++t) pthread_join(threads[t], nullptr);
  pthread_attr_destroy(&attributes);
}

void expectNoMismatches(const ThreadJob* jobs, int count) {
  for (int t = 0; t < count; ++t) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(jobs[t].mismatches.empty()) << jobs[t].mismatches.front();
  }
}

// The stack is the connection threads' size, so this also shows that it is
// large enough for the engine's recursion limit.
TEST(Bridge, ConcurrentCallersEachGetTheirOwnOutcome) {
  JSGlobalContextRef context = createGlobalContext();
  const int kThreads = 8;
  ThreadJob jobs[kThreads];
  for (int t = 0; t < kThreads; ++t) jobs[t] = ThreadJob{context, t, 20, {}};
  runOnThreads(evaluateRounds, jobs, kThreads);
  expectNoMismatches(jobs, kThreads);
}

// The completion value is an object whose text is read from a global when it
// is converted: when another caller's evaluation slips in between, the text
// is that caller's number.
void* evaluateThenConvert(void* argument) {
  ThreadJob* job = static_cast<ThreadJob*>(argument);
  std::string id = std::to_string(job->id);
  std::string script =
      "turnOwner = " + id + "; ({ toString() { return String(turnOwner); } })";
  for (int round = 0; round < job->rounds; ++round) {
    char* text = executeJavaScript(job->context, script.c_str());
    if (text == nullptr || id != text) {
      job->mismatches.push_back(text ? text : "<null>");
    }
    free(text);
  }
  return nullptr;
}

// The engine lets go of its lock between an evaluation and the conversion of
// its value; the bridge's contract is that no other evaluation runs there.
TEST(Bridge, NoOtherEvaluationComesBetweenAnEvaluationAndItsConversion) {
  JSGlobalContextRef context = createGlobalContext();
  const int kThreads = 8;
  ThreadJob jobs[kThreads];
  for (int t = 0; t < kThreads; ++t) jobs[t] = ThreadJob{context, t, 2000, {}};
  runOnThreads(evaluateThenConvert, jobs, kThreads);
  expectNoMismatches(jobs, kThreads);
}

}  // namespace
