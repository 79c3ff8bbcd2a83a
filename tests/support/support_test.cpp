// The shared plumbing itself: each placement of a child's standard streams as the child sees it,
// and the capture of this process's standard error beyond a pipe's buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "case_name.hpp"
#include "child_process.hpp"
#include "stderr_capture.hpp"

namespace {

using test_support::ChildOptions;
using test_support::ChildRun;
using test_support::Stream;

// A shell line reporting, on standard error, whether descriptor `fd` is in O_NONBLOCK (octal
// 04000 in the flags that /proc shows). The flags are read through a duplicate, descriptor 3,
// since standard output is the command substitution's own inside it.
std::string reportNonblocking(int fd) {
  const std::string n = std::to_string(fd);
  return "exec 3>&" + n +
         "; flags=$(sed -n 's/^flags:[[:space:]]*//p' /proc/self/fdinfo/3); if [ $((0$flags & "
         "04000)) -ne 0 ]; then echo " +
         n + " nonblocking >&2; else echo " + n + " blocking >&2; fi";
}

struct PlacementCase {
  const char* name;
  ChildOptions options;
  std::string script;  // for /bin/sh -c
  std::string output;  // what the child wrote to standard error
  int exit_status;     // -1: killed by SIGPIPE
};

ChildOptions withStreams(Stream input, Stream output, Stream error) {
  ChildOptions options;
  options.standard_input = input;
  options.standard_output = output;
  options.standard_error = error;
  return options;
}

ChildOptions nonblocking(bool input, bool output) {
  ChildOptions options = withStreams(Stream::kPipe, Stream::kPipe, Stream::kPipe);
  options.nonblocking_input = input;
  options.nonblocking_output = output;
  return options;
}

ChildOptions environmentChanges() {
  ChildOptions options;
  options.environment = {{"SUPPORT_TEST_SET", "given"}, {"HOME", std::nullopt}};
  return options;
}

ChildOptions terminalOfWidth(unsigned short columns) {
  ChildOptions options = test_support::onTerminal();
  options.columns = columns;
  return options;
}

const PlacementCase kPlacements[] = {
    // The mode set on the test's end instead, or not at all, would show as blocking.
    {"nonblocking_input", nonblocking(true, false),
     reportNonblocking(0) + "; " + reportNonblocking(1), "0 nonblocking\n1 blocking\n", 0},
    {"nonblocking_output", nonblocking(false, true),
     reportNonblocking(0) + "; " + reportNonblocking(1), "0 blocking\n1 nonblocking\n", 0},
    // A closed pipe left open by the test would keep cat waiting until the deadline.
    {"closed_input_ends_at_once", withStreams(Stream::kClosedPipe, Stream::kNull, Stream::kPipe),
     "cat; echo input ended >&2", "input ended\n", 0},
    // /dev/null in its place would take the write and exit 0.
    {"closed_output_refuses_writes", withStreams(Stream::kNull, Stream::kClosedPipe, Stream::kPipe),
     "echo x", "", -1},
    // A pipe that nobody reads while the child runs would fill at 64 KiB and stall the child.
    {"file_takes_any_length", withStreams(Stream::kNull, Stream::kNull, Stream::kFile),
     "head -c 200000 /dev/zero | tr '\\0' a >&2; echo >&2", std::string(200000, 'a') + "\n", 0},
    {"environment_set_and_removed", environmentChanges(),
     "echo \"$SUPPORT_TEST_SET ${HOME-removed}\" >&2", "given removed\n", 0},
    // Raw mode: a terminal's output processing would turn "\n" into "\r\n". /dev/tty opens only
    // on a controlling terminal.
    {"terminal_controls_and_keeps_bytes", terminalOfWidth(123),
     "[ -t 0 ] && [ -t 1 ] && [ -t 2 ] && : </dev/tty && stty size >&2", "40 123\n", 0},
    {"output_apart_on_the_terminal", test_support::withOutputApart(false),
     "[ -t 1 ] && ! [ -t 0 ] && ! [ -t 2 ] && echo apart >&2", "apart\n", 0},
    {"output_apart_to_null", test_support::withOutputApart(true),
     "! [ -t 1 ] && [ -t 0 ] && [ -t 2 ] && echo apart >&2", "apart\n", 0},
};

class StreamPlacement : public testing::TestWithParam<PlacementCase> {};

using test_support::PrintTo;

}  // namespace

TEST_P(StreamPlacement, IsWhatTheChildSees) {
  ChildOptions options = GetParam().options;
  options.arguments = {"-c", GetParam().script};
  options.timeout_seconds = 20;
  const ChildRun run = test_support::runChild("/bin/sh", options);
  if (GetParam().exit_status < 0) {
    EXPECT_TRUE(run.killedBy(SIGPIPE)) << run.describe();
  } else {
    EXPECT_TRUE(run.exitedWith(GetParam().exit_status)) << run.describe();
  }
  EXPECT_EQ(run.output, GetParam().output);
}

INSTANTIATE_TEST_SUITE_P(Placements, StreamPlacement, testing::ValuesIn(kPlacements),
                         test_support::CaseName());

TEST(RunChild, KillsAChildPastItsDeadline) {
  ChildOptions options;
  options.arguments = {"-c", "echo started >&2; exec sleep 30"};
  options.timeout_seconds = 1;
  const ChildRun run = test_support::runChild("/bin/sh", options);
  EXPECT_TRUE(run.timed_out);
  EXPECT_FALSE(run.killedBy(SIGKILL)) << "a timed-out run counts as no ending of its own";
  EXPECT_EQ(run.output, "started\n");
}

// A pipe's 64 KiB buffer, unread while the function runs, would stall the write for good.
TEST(CaptureStderr, TakesMoreThanAPipeHolds) {
  const std::string written(200000, 'e');
  const std::string captured = test_support::captureStderr([&] {
    for (std::size_t at = 0; at < written.size();) {
      const ssize_t n = write(STDERR_FILENO, written.data() + at, written.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
  });
  EXPECT_EQ(captured, written);
}
