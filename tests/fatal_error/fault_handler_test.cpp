// Runs fault_helper (built like the check executable) through real pipes and reads its report.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "child_process.hpp"

namespace {

using namespace std::chrono_literals;

struct HelperRun {
  const char* mode;
  const char* option = nullptr;  // the helper's second argument
  // Its standard error a pipe whose read end is closed before it starts, so that every write of
  // its report fails with EPIPE (and raises SIGPIPE).
  bool stderr_closed = false;
  // Its standard error a file that it may not grow past this many bytes (RLIMIT_FSIZE): the
  // write that would is cut there, the next fails with EFBIG (and raises SIGXFSZ).
  std::optional<rlim_t> stderr_file_limit = std::nullopt;
  // Once the helper writes a byte to its standard output, the test sends it SIGSEGV.
  bool send_sigsegv_when_ready = false;
  // Blocked in the mask that the helper inherits, as a shell or supervisor may hand it down.
  int blocked_signal = 0;
  // A helper still running then is killed: a report that waits on a lock never ends on its own.
  std::chrono::seconds deadline = 30s;
};

// The helper's run, with its standard error split into lines.
struct Outcome : test_support::ChildRun {
  std::vector<std::string> lines;
};

// Starts the helper with its standard input at its end and its standard output a pipe whose read
// end is closed (unless it is to say when it is ready), and reads its standard error to the end.
Outcome runHelper(const HelperRun& run) {
  test_support::ChildOptions options;
  options.arguments = {run.mode};
  if (run.option != nullptr) options.arguments.emplace_back(run.option);
  options.standard_input = test_support::Stream::kClosedPipe;
  options.standard_output =
      run.send_sigsegv_when_ready ? test_support::Stream::kPipe : test_support::Stream::kClosedPipe;
  options.standard_error = run.stderr_closed       ? test_support::Stream::kClosedPipe
                           : run.stderr_file_limit ? test_support::Stream::kFile
                                                   : test_support::Stream::kPipe;
  if (run.stderr_file_limit)
    options.file_size_limit = rlimit{*run.stderr_file_limit, RLIM_INFINITY};
  if (run.blocked_signal != 0) options.blocked_signals = {run.blocked_signal};
  options.timeout_seconds = static_cast<int>(run.deadline.count());
  test_support::RunningChild child = test_support::startChild(FAULT_HELPER_PATH, options);
  if (child.pid > 0 && run.send_sigsegv_when_ready) {
    const int left_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             child.deadline - std::chrono::steady_clock::now())
                                             .count());
    if (test_support::readSome(child.output, 1, left_ms).size() == 1) kill(child.pid, SIGSEGV);
    test_support::closeEnd(child.output);
  }
  Outcome outcome;
  static_cast<test_support::ChildRun&>(outcome) = test_support::finishChild(child);
  std::istringstream stream(outcome.output);
  for (std::string line; std::getline(stream, line);) outcome.lines.push_back(line);
  return outcome;
}

// "{file}:{line}: 0x{pc} in {function}", a stack-trace frame with line information.
const std::regex& frameLine() {
  static const std::regex frame_line(R"(^(.*):([0-9]+): 0x([0-9a-f]+) in (.*)$)");
  return frame_line;
}

bool reachesMain(const Outcome& outcome) {
  return std::any_of(outcome.lines.begin(), outcome.lines.end(), [](const std::string& line) {
    return line.starts_with(FAULT_HELPER_SOURCE ":") && line.ends_with(" in main");
  });
}

enum class Address { kNone, kNull, kFirstFrame, kAny };

struct FaultCase {
  const char* mode;
  const char* report;    // the first line after "thread {pid} ", up to the address
  Address address;       // what follows: nothing (a panic) or " at address 0x..."
  const char* function;  // the first frame's
  const char* source;    // the first frame's source line, trimmed; nullptr: not checked
  bool reaches_main;     // false: the trace is cut (a stack overflow is deeper than it shows)
};

class FaultHandler : public testing::TestWithParam<FaultCase> {};

std::string nameOf(const testing::TestParamInfo<FaultCase>& info) {
  std::string name = info.param.mode;
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

}  // namespace

TEST_P(FaultHandler, ReportsSignalAddressAndStackTraceThenAborts) {
  const FaultCase& fault = GetParam();
  const Outcome outcome = runHelper({fault.mode});
  ASSERT_GT(outcome.pid, 0) << "could not start " FAULT_HELPER_PATH;
  EXPECT_TRUE(outcome.killedBy(SIGABRT)) << "wait status " << outcome.status;
  ASSERT_GE(outcome.lines.size(), 3u);

  const std::string head = "thread " + std::to_string(outcome.pid) + " " + fault.report;
  const std::string& report = outcome.lines[0];
  ASSERT_EQ(report.substr(0, head.size()), head) << report;
  const std::string address = report.substr(head.size());

  // The frame the fault happened in comes first: neither the handler nor the signal trampoline.
  std::smatch frame;
  ASSERT_TRUE(std::regex_match(outcome.lines[1], frame, frameLine())) << outcome.lines[1];
  EXPECT_EQ(frame[1], FAULT_HELPER_SOURCE);
  EXPECT_EQ(frame[4], fault.function);
  if (fault.source != nullptr) {
    EXPECT_EQ(outcome.lines[2], std::string("    ") + fault.source);
  }

  switch (fault.address) {
    case Address::kNone:
      EXPECT_EQ(address, "");
      break;
    case Address::kNull:
      EXPECT_EQ(address, " at address 0x0");
      break;
    case Address::kFirstFrame:
      EXPECT_EQ(address, " at address 0x" + frame[3].str());
      break;
    case Address::kAny:
      EXPECT_TRUE(std::regex_match(address, std::regex(" at address 0x[1-9a-f][0-9a-f]*")))
          << address;
      break;
  }

  if (fault.reaches_main) {
    EXPECT_TRUE(reachesMain(outcome)) << "no frame of main";
  } else {
    EXPECT_EQ(outcome.lines.back(), "(stack trace cut after 100 frames)");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultHandler,
    testing::Values(
        FaultCase{"null-write", "received signal SIGSEGV (Segmentation fault)", Address::kNull,
                  "fault_helper::writeThroughNull()", "*target = 1;  // faults: null write", true},
        FaultCase{"divide-by-zero", "received signal SIGFPE (Floating point exception)",
                  Address::kFirstFrame, "fault_helper::divideByZero()",
                  "sink = dividend / divisor;  // faults: integer division by zero", true},
        FaultCase{"illegal-instruction", "received signal SIGILL (Illegal instruction)",
                  Address::kFirstFrame, "fault_helper::executeIllegalInstruction()",
                  "__builtin_trap();  // faults: illegal instruction", true},
        FaultCase{"bus-error", "received signal SIGBUS (Bus error)", Address::kAny,
                  "fault_helper::readBeyondEndOfFile()",
                  "sink = bytes[page];  // faults: read past the end of the file", true},
        FaultCase{"stack-overflow", "received signal SIGSEGV (Segmentation fault)", Address::kAny,
                  "fault_helper::overflowStack(int)", nullptr, false},
        FaultCase{"panic", "panic: index out of bounds: index 16, len 16", Address::kNone,
                  "fault_helper::indexOutOfBounds()",
                  "fatal_error::panicIndexOutOfBounds(16, 16);  // faults: panic", true}),
    nameOf);

namespace {

struct BlockedFaultCase {
  const char* name;
  const char* mode;
  int signal;            // blocked in the mask the helper inherits
  const char* report;    // the first line after "thread {pid} ", up to the address
  const char* function;  // the first frame's
};

class BlockedFaultSignal : public testing::TestWithParam<BlockedFaultCase> {};

}  // namespace

// Linux delivers a synchronous fault signal that the thread blocks by resetting it to its default
// action: without the handlers unblocking it, the process dies of the raw signal and reports
// nothing.
TEST_P(BlockedFaultSignal, StillGivesTheReportAndTheStackTraceThenAborts) {
  HelperRun run{GetParam().mode};
  run.blocked_signal = GetParam().signal;
  const Outcome outcome = runHelper(run);
  ASSERT_GT(outcome.pid, 0) << "could not start " FAULT_HELPER_PATH;
  EXPECT_TRUE(outcome.killedBy(SIGABRT)) << outcome.describe();
  ASSERT_GE(outcome.lines.size(), 3u) << outcome.describe();
  const std::string head = "thread " + std::to_string(outcome.pid) + " " + GetParam().report;
  EXPECT_EQ(outcome.lines[0].substr(0, head.size()), head);
  std::smatch frame;
  ASSERT_TRUE(std::regex_match(outcome.lines[1], frame, frameLine())) << outcome.lines[1];
  EXPECT_EQ(frame[4], GetParam().function);
  EXPECT_TRUE(reachesMain(outcome)) << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(
    InheritedMask, BlockedFaultSignal,
    testing::Values(BlockedFaultCase{"sigsegv", "null-write", SIGSEGV,
                                     "received signal SIGSEGV (Segmentation fault) at address 0x0",
                                     "fault_helper::writeThroughNull()"},
                    BlockedFaultCase{"sigill", "illegal-instruction", SIGILL,
                                     "received signal SIGILL (Illegal instruction) at address 0x",
                                     "fault_helper::executeIllegalInstruction()"},
                    BlockedFaultCase{"sigbus", "bus-error", SIGBUS,
                                     "received signal SIGBUS (Bus error) at address 0x",
                                     "fault_helper::readBeyondEndOfFile()"},
                    BlockedFaultCase{
                        "sigfpe", "divide-by-zero", SIGFPE,
                        "received signal SIGFPE (Floating point exception) at address 0x",
                        "fault_helper::divideByZero()"}),
    test_support::CaseName());

TEST(SigpipeHandler, LetsAWriteToAClosedPipeFailWithEpipe) {
  const Outcome outcome = runHelper({"closed-pipe"});
  ASSERT_GT(outcome.pid, 0);
  EXPECT_TRUE(outcome.exitedWith(0)) << "wait status " << outcome.status;
  EXPECT_EQ(outcome.lines, std::vector<std::string>{"write to closed pipe failed with EPIPE"});
}

TEST(SigpipeHandler, LeavesExecutedChildrenTheDefaultAction) {
  const Outcome outcome = runHelper({"exec-report-sigpipe"});
  ASSERT_GT(outcome.pid, 0);
  EXPECT_TRUE(outcome.exitedWith(0));
  EXPECT_EQ(outcome.lines, std::vector<std::string>{"SIGPIPE: default"});
}

namespace {

struct OpenLineCase {
  const char* name;
  const char* mode;
  const char* report;  // what follows "thread {pid} "
};

class FaultReportAfterAnOpenLine : public testing::TestWithParam<OpenLineCase> {};

}  // namespace

// The runner writes "3/19 {name}..." before it runs the check, and ends the line only after it.
TEST_P(FaultReportAfterAnOpenLine, StartsOnTheNextLine) {
  const Outcome outcome = runHelper({GetParam().mode, "after-open-line"});
  ASSERT_GT(outcome.pid, 0);
  EXPECT_TRUE(outcome.killedBy(SIGABRT)) << outcome.describe();
  const std::string start = "3/19 kavren_kernel.test.name...\nthread " +
                            std::to_string(outcome.pid) + " " + GetParam().report;
  EXPECT_EQ(outcome.output.substr(0, start.size()), start);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, FaultReportAfterAnOpenLine,
    testing::Values(OpenLineCase{"panic", "panic",
                                 "panic: index out of bounds: index 16, len 16\n"},
                    OpenLineCase{"fault_signal", "null-write",
                                 "received signal SIGSEGV (Segmentation fault) at address 0x0\n"}),
    test_support::CaseName());

namespace {

struct SentSignalCase {
  const char* name;
  const char* mode;
  bool sent_by_test;  // else the helper sends it to itself
};

class SentSignal : public testing::TestWithParam<SentSignalCase> {};

}  // namespace

// si_addr means nothing for a signal that no fault raised: those fields hold the sender's pid
// and uid.
TEST_P(SentSignal, NamesTheSenderAndNoAddress) {
  HelperRun run{GetParam().mode};
  run.send_sigsegv_when_ready = GetParam().sent_by_test;
  const Outcome outcome = runHelper(run);
  ASSERT_GT(outcome.pid, 0);
  EXPECT_TRUE(outcome.killedBy(SIGABRT)) << outcome.describe();
  ASSERT_GE(outcome.lines.size(), 2u) << outcome.describe();
  const pid_t sender = GetParam().sent_by_test ? getpid() : outcome.pid;
  EXPECT_EQ(outcome.lines[0], "thread " + std::to_string(outcome.pid) +
                                  " received signal SIGSEGV (Segmentation fault) sent by process " +
                                  std::to_string(sender));
  EXPECT_TRUE(reachesMain(outcome)) << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(Senders, SentSignal,
                         testing::Values(SentSignalCase{"kill_from_another_process",
                                                        "await-sigsegv", true},
                                         SentSignalCase{"sigqueue", "sigqueue-sigsegv", false},
                                         SentSignalCase{"raise", "raise-sigsegv", false}),
                         test_support::CaseName());

// A program that uses the kernel alone has no SIGPIPE handler: the report's first write to the
// closed pipe raises SIGPIPE, which must not end the process before SIGABRT does.
TEST(PanicWithoutStartUp, EndsInSigabrtWhenStandardErrorIsAClosedPipe) {
  HelperRun run{"kernel-guard"};
  run.stderr_closed = true;
  const Outcome outcome = runHelper(run);
  ASSERT_GT(outcome.pid, 0);
  EXPECT_FALSE(outcome.timed_out);
  EXPECT_TRUE(outcome.killedBy(SIGABRT)) << outcome.describe();
}

namespace {

struct FileTooLargeCase {
  const char* name;
  const char* mode;
  const char* report;  // what follows "thread {pid} ", at least as long as the limit lets through
};

class ReportPastTheFileSizeLimit : public testing::TestWithParam<FileTooLargeCase> {};

constexpr rlim_t kFileSizeLimit = 24;

}  // namespace

// A write past RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process (status 153):
// the report must end in SIGABRT whether or not the process installed the handlers, with as much
// of its first line as the file could take.
TEST_P(ReportPastTheFileSizeLimit, EndsInSigabrt) {
  HelperRun run{GetParam().mode};
  run.stderr_file_limit = kFileSizeLimit;
  const Outcome outcome = runHelper(run);
  ASSERT_GT(outcome.pid, 0);
  EXPECT_TRUE(outcome.killedBy(SIGABRT)) << outcome.describe();
  const std::string report = "thread " + std::to_string(outcome.pid) + " " + GetParam().report;
  EXPECT_EQ(outcome.output, report.substr(0, kFileSizeLimit));
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ReportPastTheFileSizeLimit,
    testing::Values(FileTooLargeCase{"fault_signal", "null-write",
                                     "received signal SIGSEGV (Segmentation fault)"},
                    // A program that uses the kernel alone has no SIGXFSZ handler.
                    FileTooLargeCase{"panic_without_start_up", "kernel-guard",
                                     "panic: index out of bounds: index 16, len 16"}),
    test_support::CaseName());

// A fault inside malloc, with a second thread running: the report must not wait on the
// allocator's lock, which the faulting thread still holds.
TEST(FaultReport, AllocatesNothingWhenMallocFaults) {
#if FAULT_HELPER_OWNS_MALLOC
  HelperRun run{"fault-in-malloc"};
  run.deadline = 10s;
  const Outcome outcome = runHelper(run);
  ASSERT_GT(outcome.pid, 0);
  ASSERT_FALSE(outcome.timed_out) << "the report hung: it allocated\n" << outcome.describe();
  EXPECT_TRUE(outcome.killedBy(SIGABRT)) << outcome.describe();
  ASSERT_GE(outcome.lines.size(), 3u) << outcome.describe();
  EXPECT_EQ(outcome.lines[0], "thread " + std::to_string(outcome.pid) +
                                  " received signal SIGSEGV (Segmentation fault) at address 0x0");
  std::smatch frame;
  ASSERT_TRUE(std::regex_match(outcome.lines[1], frame, frameLine())) << outcome.lines[1];
  EXPECT_EQ(frame[1], LOCKING_MALLOC_SOURCE);
  EXPECT_EQ(outcome.lines[2], "    *corrupted = 1;  // faults: inside malloc");
  EXPECT_TRUE(reachesMain(outcome)) << outcome.describe();
#else
  GTEST_SKIP() << "the helper is linked dynamically and keeps the C library's allocator";
#endif
}

namespace {

struct RefusedCase {
  const char* name;
  const char* mode;
  std::vector<std::string> lines;  // "{tid}" stands for the helper's main thread
};

class RefusedInstallation : public testing::TestWithParam<RefusedCase> {};

}  // namespace

// A sandbox that forbids a system call: the handlers that could not be installed are named, and
// the program runs on.
TEST_P(RefusedInstallation, SaysWhatWillNotBeReportedAndRunsOn) {
  const Outcome outcome = runHelper({GetParam().mode});
  ASSERT_GT(outcome.pid, 0);
  EXPECT_TRUE(outcome.exitedWith(0)) << outcome.describe();
  std::vector<std::string> expected;
  for (std::string line : GetParam().lines) {
    if (const auto at = line.find("{tid}"); at != std::string::npos) {
      line.replace(at, 5, std::to_string(outcome.pid));
    }
    expected.push_back(line);
  }
  EXPECT_EQ(outcome.lines, expected);
}

INSTANTIATE_TEST_SUITE_P(
    SystemCalls, RefusedInstallation,
    testing::Values(
        RefusedCase{"sigaltstack",
                    "refused-sigaltstack",
                    {"fault handlers: thread {tid} has no alternate signal stack (sigaltstack: "
                     "Operation not permitted): a stack overflow on it will end the process "
                     "without a report",
                     "fault_helper: running"}},
        RefusedCase{"sigaction",
                    "refused-sigaction",
                    {"fault handlers: SIGSEGV is not handled (sigaction: Operation not "
                     "permitted): such a fault will end the process without a report",
                     "fault handlers: SIGILL is not handled (sigaction: Operation not "
                     "permitted): such a fault will end the process without a report",
                     "fault handlers: SIGBUS is not handled (sigaction: Operation not "
                     "permitted): such a fault will end the process without a report",
                     "fault handlers: SIGFPE is not handled (sigaction: Operation not "
                     "permitted): such a fault will end the process without a report",
                     "fault handlers: SIGPIPE is not handled (sigaction: Operation not "
                     "permitted): a write to a closed pipe will end the process",
                     "fault handlers: SIGXFSZ is not handled (sigaction: Operation not "
                     "permitted): a write past the file size limit will end the process",
                     "fault_helper: running"}}),
    test_support::CaseName());

namespace {

struct UnreadableCase {
  const char* name;
  const char* mode;
};

class UnreadableExecutable : public testing::TestWithParam<UnreadableCase> {};

}  // namespace

// libbacktrace says that it cannot read the executable for every address it is asked about; the
// trace says it once and still gives each frame's address.
TEST_P(UnreadableExecutable, SaysSoOnceAndListsTheAddresses) {
  const Outcome outcome = runHelper({GetParam().mode});
  ASSERT_GT(outcome.pid, 0);
  EXPECT_TRUE(outcome.killedBy(SIGABRT)) << outcome.describe();
  ASSERT_GE(outcome.lines.size(), 1u);
  EXPECT_EQ(outcome.lines[0], "thread " + std::to_string(outcome.pid) +
                                  " received signal SIGSEGV (Segmentation fault) at address 0x0");
  const auto failed = std::count(outcome.lines.begin(), outcome.lines.end(),
                                 "stack trace: failed to read executable information");
  EXPECT_EQ(failed, 1) << outcome.describe();
  static const std::regex address_only(R"(^0x[0-9a-f]+ in \?\?\?$)");
  const auto addresses =
      std::count_if(outcome.lines.begin(), outcome.lines.end(),
                    [](const std::string& line) { return std::regex_match(line, address_only); });
  // writeThroughNull, main and the C library's start at least.
  EXPECT_GE(addresses, 3) << outcome.describe();
}

INSTANTIATE_TEST_SUITE_P(Causes, UnreadableExecutable,
                         testing::Values(UnreadableCase{"no_address_space", "no-address-space"},
                                         UnreadableCase{"open_refused", "unreadable-executable"}),
                         test_support::CaseName());

// Threads do not inherit an alternate signal stack: the progress thread needs one of its own for
// its stack overflow to be reported at all.
TEST(FaultReport, CoversAStackOverflowOnTheProgressThread) {
  const Outcome outcome = runHelper({"progress-thread-stack-overflow"});
  ASSERT_GT(outcome.pid, 0);
  EXPECT_TRUE(outcome.killedBy(SIGABRT)) << outcome.describe();
  ASSERT_GE(outcome.lines.size(), 2u) << outcome.describe();
  static const std::regex head(
      R"(^thread ([0-9]+) received signal SIGSEGV \(Segmentation fault\) at address 0x[0-9a-f]+$)");
  std::smatch report;
  ASSERT_TRUE(std::regex_match(outcome.lines[0], report, head)) << outcome.lines[0];
  EXPECT_NE(report[1], std::to_string(outcome.pid)) << "reported for the main thread";
  std::smatch frame;
  ASSERT_TRUE(std::regex_match(outcome.lines[1], frame, frameLine())) << outcome.lines[1];
  EXPECT_EQ(frame[4], "fault_helper::overflowStack(int)");
  EXPECT_EQ(outcome.lines.back(), "(stack trace cut after 100 frames)");
}
