// Starts a program as a child process with each of its standard streams on /dev/null, a pipe, a
// pipe whose other end is already closed, a temporary file or a pseudo-terminal, and collects what
// it wrote to standard error and how it ended.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Where one of the child's standard streams leads.
enum class Stream {
  kNull,        // /dev/null
  kPipe,        // a pipe whose other end the test holds
  kClosedPipe,  // a pipe whose other end is closed before the child starts: a read sees end of
                // file, a write fails with EPIPE (or raises SIGPIPE)
  kFile,        // an unlinked temporary file (standard error only): any length, never blocks
  kTerminal,    // the child's one pseudo-terminal; it is the controlling terminal when standard
                // error is on it, and is held open but not read when standard error is not
};

struct ChildOptions {
  std::vector<std::string> arguments;  // without the program name
  // Environment changes: a value sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> environment;
  Stream standard_input = Stream::kNull;
  Stream standard_output = Stream::kNull;
  Stream standard_error = Stream::kPipe;
  // O_NONBLOCK on the child's own ends of its input and output pipes, as a parent may hand them
  // down; the test's ends are file descriptions of their own and stay blocking.
  bool nonblocking_input = false;
  bool nonblocking_output = false;
  unsigned short columns = 200;  // the pseudo-terminal's width
  std::optional<rlimit> stack_limit;
  // RLIMIT_FSIZE: a write past it fails with EFBIG and raises SIGXFSZ.
  std::optional<rlimit> file_size_limit;
  // Blocked in the child's signal mask, which exec keeps, as a shell or supervisor may pass it on.
  std::vector<int> blocked_signals;
  int timeout_seconds = 60;  // the child is killed after that
};

// Standard input, output and error all on the pseudo-terminal: the child's view of a terminal.
ChildOptions onTerminal(ChildOptions options = {});
// Standard output on the other kind of file than standard error: with standard error (and input)
// on the pty, standard output on /dev/null; with standard error on a pipe, standard output on the
// pty, which is not read.
ChildOptions withOutputApart(bool standard_error_on_terminal, ChildOptions options = {});

struct ChildRun {
  pid_t pid = -1;      // -1 when the child could not be started
  std::string output;  // standard error, or on a pty everything the child wrote
  int status = -1;     // as from waitpid
  bool timed_out = false;

  bool exitedWith(int code) const;
  bool killedBy(int signal) const;
  std::string describe() const;  // status and output, for failure messages
};

// A started child and the test's ends of its streams (-1 where the stream is not kPipe, kFile or
// kTerminal). Closes them and kills a child not waited for when it goes.
class RunningChild {
 public:
  RunningChild() = default;
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;
  RunningChild(RunningChild&& other) noexcept;
  RunningChild& operator=(RunningChild&& other) noexcept;
  ~RunningChild();

  pid_t pid = -1;
  int input = -1;     // the child's standard input, to write
  int output = -1;    // its standard output, to read
  int error = -1;     // its standard error: the pipe or the file
  int terminal = -1;  // the pseudo-terminal's master
  Stream error_stream = Stream::kPipe;
  std::chrono::steady_clock::time_point deadline;
  bool waited = false;

 private:
  void release();
};

// Closes the test's end of one stream and marks it closed, so that the child's reads end or its
// writes fail.
void closeEnd(int& fd);

// Starts `program`. On the pty the terminal's output processing is off, so the bytes read are the
// bytes written. The child starts with SIGPIPE at its default and makes no core file.
RunningChild startChild(const std::string& program, const ChildOptions& options);

// Reads the child's standard error to its end (the pty when it is there), waits for the child and
// closes the test's ends; kills the child when its deadline passes first.
ChildRun finishChild(RunningChild& child);

// startChild, then finishChild.
ChildRun runChild(const std::string& program, const ChildOptions& options);

// Runs `program` with standard error (and output) into a pipe whose reader has gone when the
// program starts, as `(sleep 0.2; exec program args...) 2>&1 | true` in bash; the run's status is
// the program's. SIGPIPE starts at its default in the shell and so in the program.
ChildRun runIntoClosedPipe(const std::string& program, ChildOptions options);

// Reads from `fd` until `wanted` bytes arrived (never more), end of file or the timeout, which
// sets `*timed_out` where given.
std::string readSome(int fd, std::size_t wanted, int timeout_milliseconds,
                     bool* timed_out = nullptr);

// Everything in the file behind `fd` from its start, whatever its offset.
std::string readWholeFile(int fd);

// Waits for `pid` until `deadline`; true when it ended, with its status in `*status`.
bool waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status);

}  // namespace test_support
