// Runs fault_helper (built like the check executable) through real pipes and reads its report.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Outcome {
  pid_t pid = -1;
  int status = 0;
  std::vector<std::string> lines;  // standard error
};

// Starts the helper with `mode`, closes the read end of its standard output and the write end of
// its standard input at once, and reads its standard error to the end.
Outcome runHelper(const char* mode) {
  Outcome outcome;
  int input[2], output[2], errors[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0 ||
      pipe2(errors, O_CLOEXEC) != 0) {
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
  char program[] = FAULT_HELPER_PATH;
  std::string mode_argument = mode;
  char* argv[] = {program, mode_argument.data(), nullptr};
  const int spawned = posix_spawn(&outcome.pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  for (const int end : {input[0], input[1], output[0], output[1], errors[1]}) close(end);

  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(errors[0], chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  close(errors[0]);
  if (spawned != 0) {
    outcome.pid = -1;
    return outcome;
  }
  waitpid(outcome.pid, &outcome.status, 0);

  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) outcome.lines.push_back(line);
  return outcome;
}

bool diedOfSigabrt(int status) {
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT;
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
  const Outcome outcome = runHelper(fault.mode);
  ASSERT_GT(outcome.pid, 0) << "could not start " FAULT_HELPER_PATH;
  EXPECT_TRUE(diedOfSigabrt(outcome.status)) << "wait status " << outcome.status;
  ASSERT_GE(outcome.lines.size(), 3u);

  const std::string head = "thread " + std::to_string(outcome.pid) + " " + fault.report;
  const std::string& report = outcome.lines[0];
  ASSERT_EQ(report.substr(0, head.size()), head) << report;
  const std::string address = report.substr(head.size());

  // The frame the fault happened in comes first: neither the handler nor the signal trampoline.
  static const std::regex frame_line(R"(^(.*):([0-9]+): 0x([0-9a-f]+) in (.*)$)");
  std::smatch frame;
  ASSERT_TRUE(std::regex_match(outcome.lines[1], frame, frame_line)) << outcome.lines[1];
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
    bool main_seen = false;
    for (const std::string& line : outcome.lines) {
      main_seen =
          main_seen || (line.starts_with(FAULT_HELPER_SOURCE ":") && line.ends_with(" in main"));
    }
    EXPECT_TRUE(main_seen) << "no frame of main";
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

TEST(SigpipeHandler, LetsAWriteToAClosedPipeFailWithEpipe) {
  const Outcome outcome = runHelper("closed-pipe");
  ASSERT_GT(outcome.pid, 0);
  EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0)
      << "wait status " << outcome.status;
  EXPECT_EQ(outcome.lines, std::vector<std::string>{"write to closed pipe failed with EPIPE"});
}

TEST(SigpipeHandler, LeavesExecutedChildrenTheDefaultAction) {
  const Outcome outcome = runHelper("exec-report-sigpipe");
  ASSERT_GT(outcome.pid, 0);
  EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0);
  EXPECT_EQ(outcome.lines, std::vector<std::string>{"SIGPIPE: default"});
}
