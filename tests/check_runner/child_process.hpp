// Runs a program as a child process, with standard error on a pipe or on a pseudo-terminal, and
// collects what it wrote there and how it ended.
#pragma once

#include <sys/resource.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace check_runner_test {

struct ChildOptions {
  std::vector<std::string> arguments;  // without the program name
  // Environment changes: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  bool pseudo_terminal = false;  // standard input, output and error on a new pty
  // Standard output on the other kind of file than standard error: /dev/null where standard error
  // is the pty, a pty of its own where standard error is the pipe. Its pty is not read.
  bool standard_output_apart = false;
  unsigned short columns = 200;  // the pty's width
  std::optional<rlimit> stack_limit;
  int timeout_seconds = 60;  // the child is killed after that
};

struct ChildRun {
  std::string output;  // standard error, or on a pty everything the child wrote
  int status = -1;     // as from waitpid
  bool timed_out = false;

  bool exitedWith(int code) const;
  bool killedBy(int signal) const;
  std::string describe() const;  // status and output, for failure messages
};

// Runs `program`. Off a pty, standard input is /dev/null and standard output is discarded. On the
// pty the terminal's output processing is off, so the bytes read are the bytes written.
ChildRun runChild(const std::string& program, const ChildOptions& options);

// Runs `program` with standard error (and output) into a pipe whose reader has gone when the
// program starts, as `(sleep 0.2; exec program args...) 2>&1 | true` in bash; the run's status is
// the program's. SIGPIPE starts at its default in the shell and so in the program.
ChildRun runIntoClosedPipe(const std::string& program, ChildOptions options);

// A running child speaking over pipes: for server mode.
struct PipedChild {
  int pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

PipedChild startPipedChild(const std::string& program, const std::vector<std::string>& arguments);

// Reads what is available on `fd` until at least `wanted` bytes arrived, end of file or the
// timeout.
std::string readSome(int fd, std::size_t wanted, int timeout_milliseconds);

}  // namespace check_runner_test
