#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <regex>
#include <source_location>
#include <string>
#include <string_view>

#include "case_name.hpp"
#include "fatal_error/error_trace.hpp"
#include "fatal_error/fatal_error.hpp"
#include "fatal_error/stack_trace.hpp"
#include "stderr_capture.hpp"

namespace {

using fatal_error::ErrorTrace;

// `text` as a POSIX extended regular expression (the kind death tests match) matching itself.
std::string escaped(std::string_view text) {
  std::string pattern;
  for (const char c : text) {
    if (std::strchr(".[](){}*+?|^$\\", c) != nullptr) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// A stack-trace frame line of this file in `function` (demangled).
std::string frameIn(std::string_view function) {
  return escaped(__FILE__) + ":[0-9]+: 0x[0-9a-f]+ in " + escaped(function) + "\n";
}

// The panic line, a whole line of the output (death-test patterns have no multi-line anchors).
std::string panicLine(std::string_view message) {
  return "(^|\n)thread [0-9]+ panic: " + escaped(message) + "\n";
}

std::string placeLine(const std::source_location& where) {
  return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ": in " +
         where.function_name() + "\n";
}

std::source_location innerPlace() {
  return std::source_location::current();  // inner place
}

std::source_location outerPlace() {
  return std::source_location::current();  // outer place
}

}  // namespace

// Named, not anonymous, namespaces below: GCC records no linkage name for a function with internal
// linkage, so the trace would name it without its namespace.
namespace panic_test {

[[gnu::noinline]] void fireLargestIndex() {
  fatal_error::panicIndexOutOfBounds(SIZE_MAX, 0);
}
[[gnu::noinline]] void fireIntegerOverflow() {
  fatal_error::panicIntegerOverflow();
}
[[gnu::noinline]] void fireUnreachable() {
  fatal_error::unreachable();
}
[[gnu::noinline]] void firePanic() {
  fatal_error::panic("100% (not) a {pattern}");
}
[[gnu::noinline]] void firePanicWithEmptyTrace() {
  const ErrorTrace empty;
  fatal_error::panic("empty trace", &empty);
}

// The asm statements keep each call from becoming a jump, which would take its caller's frame
// out of the trace and so out of what `skip` counts.
[[gnu::noinline]] void traceWithSkip(int skip) {
  fatal_error::writeStackTrace(skip);  // the tracing call
  asm volatile("");
}

[[gnu::noinline]] void callTraceWithSkip(int skip) {
  traceWithSkip(skip);  // the call of traceWithSkip
  asm volatile("");
}

}  // namespace panic_test

namespace {

struct PanicCase {
  const char* name;
  void (*fire)();
  const char* fire_name;
  const char* message;
};

class PanicMessage : public testing::TestWithParam<PanicCase> {
 protected:
  // Re-executes the test binary for each death test, so the dying child starts clean.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

class Panic : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

struct SkipCase {
  const char* name;
  int skip;
  const char* function;
  const char* source;
};

class WriteStackTrace : public testing::TestWithParam<SkipCase> {};

}  // namespace

TEST_F(Panic, IndexOutOfBoundsNamesItsCallerFirst) {
  const std::string pattern =
      panicLine("index out of bounds: index 16, len 16") +
      frameIn("Panic_IndexOutOfBoundsNamesItsCallerFirst_Test::TestBody()") +
      "    [^\n]*panicIndexOutOfBounds\\(16, 16\\)[^\n]*\n";
  EXPECT_EXIT(fatal_error::panicIndexOutOfBounds(16, 16), testing::KilledBySignal(SIGABRT),
              pattern);
}

TEST_F(Panic, WritesTheErrorTraceBetweenMessageAndStackTrace) {
  ErrorTrace trace;
  const std::source_location inner = innerPlace();
  const std::source_location outer = outerPlace();
  trace.add(inner);
  trace.add(outer);
  const std::string pattern =
      panicLine("check failed") + escaped(placeLine(inner)) +
      escaped("    return std::source_location::current();  // inner place\n") +
      escaped(placeLine(outer)) +
      escaped("    return std::source_location::current();  // outer place\n") +
      frameIn("Panic_WritesTheErrorTraceBetweenMessageAndStackTrace_Test::TestBody()");
  EXPECT_EXIT(fatal_error::panic("check failed", &trace), testing::KilledBySignal(SIGABRT),
              pattern);
}

TEST_P(PanicMessage, IsOneLineFollowedByTheStackTraceFromTheCaller) {
  const std::string pattern = panicLine(GetParam().message) + frameIn(GetParam().fire_name);
  EXPECT_EXIT(GetParam().fire(), testing::KilledBySignal(SIGABRT), pattern);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, PanicMessage,
    testing::Values(PanicCase{"largest_index", panic_test::fireLargestIndex,
                              "panic_test::fireLargestIndex()",
                              "index out of bounds: index 18446744073709551615, len 0"},
                    PanicCase{"integer_overflow", panic_test::fireIntegerOverflow,
                              "panic_test::fireIntegerOverflow()", "integer overflow"},
                    PanicCase{"unreachable", panic_test::fireUnreachable,
                              "panic_test::fireUnreachable()", "reached unreachable code"},
                    PanicCase{"message_with_pattern_characters", panic_test::firePanic,
                              "panic_test::firePanic()", "100% (not) a {pattern}"},
                    PanicCase{"empty_trace", panic_test::firePanicWithEmptyTrace,
                              "panic_test::firePanicWithEmptyTrace()", "empty trace"}),
    test_support::CaseName());

TEST_P(WriteStackTrace, StartsSkipFramesAboveItsCaller) {
  const std::string text =
      test_support::captureStderr([] { panic_test::callTraceWithSkip(GetParam().skip); });
  const std::regex first_frame("^" + escaped(__FILE__) +
                               R"(:[0-9]+: 0x[0-9a-f]+ in ([^\n]*)\n    ([^\n]*)\n)");
  std::smatch frame;
  ASSERT_TRUE(std::regex_search(text, frame, first_frame)) << text;
  EXPECT_EQ(frame[1], GetParam().function);
  EXPECT_EQ(frame[2], GetParam().source);
  // Unwinding goes on through the test framework to main.
  EXPECT_NE(text.find(" in main\n"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Skips, WriteStackTrace,
    testing::Values(SkipCase{"skip_0", 0, "panic_test::traceWithSkip(int)",
                             "fatal_error::writeStackTrace(skip);  // the tracing call"},
                    SkipCase{"skip_1", 1, "panic_test::callTraceWithSkip(int)",
                             "traceWithSkip(skip);  // the call of traceWithSkip"}),
    test_support::CaseName());
