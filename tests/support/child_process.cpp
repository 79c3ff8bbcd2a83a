/*
 * Starts a program as a test's child process with each standard stream wired as asked, then
 * collects what it wrote to standard error and how it ended. startChild builds an ExecImage before
 * fork, opens both ends of each stream through openEnds (one pty shared by every kTerminal
 * stream), forks, and the child runs execChild to place its ends on 0, 1 and 2, set limits and
 * signals, and exec. The parent closes the child's ends and keeps the test's ends in a
 * RunningChild. finishChild then reads the pty master or error pipe to its end (or only waits),
 * reaps the child and closes the test's ends; a RunningChild never finished kills and reaps its
 * child when it goes.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Read by ExecImage to copy the test process's own environment into the child's.
extern char** environ;

namespace test_support {
namespace {

// Everything the child needs is built before fork: between fork and exec only async-signal-safe
// calls are allowed, because the test process has threads.
struct ExecImage {
  std::vector<std::string> argument_storage;
  std::vector<std::string> environment_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // argv[0] is the program itself; each inherited entry whose key matches any change is dropped,
  // and only changes with a value are appended. For example, environ A=0, B=2, C=3 with changes
  // (A, "1") and (B, nullopt) gives C=3, A=1.
  ExecImage(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    argument_storage.push_back(program);
    argument_storage.insert(argument_storage.end(), arguments.begin(), arguments.end());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      // An entry without '=' makes find return npos, so the whole entry serves as its key.
      const std::string key = entry.substr(0, entry.find('='));
      bool changed = false;
      for (const auto& change : changes) changed = changed || change.first == key;
      if (!changed) environment_storage.push_back(entry);
    }
    for (const auto& [key, value] : changes) {
      if (value) environment_storage.push_back(key + "=" + *value);
    }
    // The char pointers are taken only after both storage vectors are complete, because a later
    // push_back could reallocate and move the strings they point into.
    for (std::string& a : argument_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// The child's and the test's descriptors of one stream. Both carry close-on-exec: the child's is
// dup2'd onto 0, 1 or 2, which clears the flag on the copy alone, so the program keeps exactly its
// three standard descriptors.
struct StreamEnds {
  int child = -1;
  int test = -1;
};

// child_reads picks the pipe's read end for standard input. kNull and kTerminal leave the test's
// end at -1, since those descriptors are shared and closed once by startChild. A false return
// means the stream could not be opened.
bool openEnds(Stream stream, bool child_reads, int null_fd, int terminal_slave, StreamEnds& ends) {
  switch (stream) {
    case Stream::kNull:
      ends.child = null_fd;
      return true;
    case Stream::kTerminal:
      ends.child = terminal_slave;
      return true;
    case Stream::kFile: {
      // The file is unlinked at once, so it disappears with its last descriptor. The child and the
      // test share this one descriptor, which is why startChild keeps it open for reading back.
      char path[] = "/tmp/kavren_test_stream_XXXXXX";
      ends.test = mkostemp(path, O_CLOEXEC);
      if (ends.test < 0) return false;
      unlink(path);
      ends.child = ends.test;
      return true;
    }
    case Stream::kPipe:
    case Stream::kClosedPipe: {
      int pipe_ends[2];
      if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
      ends.child = child_reads ? pipe_ends[0] : pipe_ends[1];
      ends.test = child_reads ? pipe_ends[1] : pipe_ends[0];
      // Only the child's end stays open, so its reads see end of file and its writes find no
      // reader.
      if (stream == Stream::kClosedPipe) closeEnd(ends.test);
      return true;
    }
  }
  return false;
}

// Runs in the child after fork.
[[noreturn]] void execChild(const ExecImage& image, const ChildOptions& options,
                            const StreamEnds (&ends)[3]) {
  // setsid leaves the child in a new session without a controlling terminal, which TIOCSCTTY needs
  // before it can make the slave that terminal. The distinct exit codes 125, 126, 120 and 127 tell
  // which setup step failed.
  if (options.standard_error == Stream::kTerminal) {
    // As forkpty does: a session of its own, with the pty as its controlling terminal.
    setsid();
    if (ioctl(ends[STDERR_FILENO].child, TIOCSCTTY, 0) != 0) _exit(125);
  }
  for (int fd = 0; fd < 3; ++fd) {
    if (dup2(ends[fd].child, fd) < 0) _exit(126);
  }
  if ((options.nonblocking_input && fcntl(STDIN_FILENO, F_SETFL, O_NONBLOCK) != 0) ||
      (options.nonblocking_output && fcntl(STDOUT_FILENO, F_SETFL, O_NONBLOCK) != 0)) {
    _exit(126);
  }
  // A fault test ends by SIGABRT; a core file per run helps nobody.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // An ignored SIGPIPE would be inherited through exec: the child starts with the default, so
  // that what it does about SIGPIPE is its own.
  signal(SIGPIPE, SIG_DFL);
  // A limit that cannot be set ends the child rather than running it without that limit.
  if (options.stack_limit && setrlimit(RLIMIT_STACK, &*options.stack_limit) != 0) _exit(120);
  if (options.file_size_limit && setrlimit(RLIMIT_FSIZE, &*options.file_size_limit) != 0) {
    _exit(120);
  }
  if (!options.blocked_signals.empty()) {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal_number : options.blocked_signals) sigaddset(&blocked, signal_number);
    if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) _exit(120);
  }
  // argv[0] is used as the path with no PATH search, so the program must be a path; _exit(127)
  // follows only if execve fails.
  execve(image.argv[0], image.argv.data(), image.envp.data());
  _exit(127);
}

// Clamped to zero, so a deadline already passed gives 0 rather than a negative count; poll would
// read a negative timeout as waiting forever.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Reads `fd` to its end, or until the child has run past `deadline` (then kills it). On a pty
// master, the end shows as EIO once the child's last descriptor of the slave is closed.
std::string drain(int fd, pid_t pid, std::chrono::steady_clock::time_point deadline,
                  bool& timed_out) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const int left = millisecondsUntil(deadline);
    // The run is marked timed out and the text read so far is kept; the caller still reaps the
    // killed child.
    if (left <= 0) {
      timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, left);
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout loops back to the deadline check, which then kills the child.
    if (ready == 0) continue;
    // Zero is end of file; any other error, including EIO on a pty master, also ends the read.
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return text;
}

}  // namespace

// Idempotent: a second call on the same variable sees -1 and does nothing.
void closeEnd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

ChildOptions onTerminal(ChildOptions options) {
  options.standard_input = Stream::kTerminal;
  options.standard_output = Stream::kTerminal;
  options.standard_error = Stream::kTerminal;
  return options;
}

ChildOptions withOutputApart(bool standard_error_on_terminal, ChildOptions options) {
  if (standard_error_on_terminal) {
    options = onTerminal(std::move(options));
    options.standard_output = Stream::kNull;
  } else {
    options.standard_output = Stream::kTerminal;
  }
  return options;
}

// A timed-out run's status reflects the test's SIGKILL, not the program's own ending, so it
// matches neither check.
bool ChildRun::exitedWith(int code) const {
  return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ChildRun::killedBy(int signal) const {
  return !timed_out && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

std::string ChildRun::describe() const {
  std::string d;
  if (pid < 0) {
    d = "not started";
  } else if (timed_out) {
    d = "timed out";
  } else if (WIFEXITED(status)) {
    d = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    d = std::string("killed by signal ") + strsignal(WTERMSIG(status));
  }
  return d + "; output:\n" + output;
}

// Members start at their defaults (pid -1, no descriptors), so the assignment's release() has
// nothing to close or kill.
RunningChild::RunningChild(RunningChild&& other) noexcept {
  *this = std::move(other);
}

RunningChild& RunningChild::operator=(RunningChild&& other) noexcept {
  if (this != &other) {
    release();
    // The source is left with pid -1 and descriptors of -1, so its destructor neither closes these
    // descriptors nor kills the child.
    pid = std::exchange(other.pid, -1);
    input = std::exchange(other.input, -1);
    output = std::exchange(other.output, -1);
    error = std::exchange(other.error, -1);
    terminal = std::exchange(other.terminal, -1);
    error_stream = other.error_stream;
    deadline = other.deadline;
    waited = other.waited;
  }
  return *this;
}

RunningChild::~RunningChild() {
  release();
}

// Descriptors are closed before the kill; a waitpid interrupted by a signal is retried so the
// child is always reaped.
void RunningChild::release() {
  for (int* fd : {&input, &output, &error, &terminal}) closeEnd(*fd);
  if (pid > 0 && !waited) {
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid = -1;
}

RunningChild startChild(const std::string& program, const ChildOptions& options) {
  const ExecImage image(program, options.arguments, options.environment);
  RunningChild child;
  child.error_stream = options.standard_error;
  // One deadline from the start covers both draining and waiting.
  child.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);

  const Stream streams[3] = {options.standard_input, options.standard_output,
                             options.standard_error};
  int terminal_slave = -1;
  if (std::find(std::begin(streams), std::end(streams), Stream::kTerminal) != std::end(streams)) {
    termios mode{};
    cfmakeraw(&mode);  // no output processing: "\n" stays "\n"
    winsize size{};
    size.ws_row = 40;
    size.ws_col = options.columns;
    // On failure the child is returned with pid -1, which finishChild reports as not started.
    if (openpty(&child.terminal, &terminal_slave, nullptr, &mode, &size) != 0) return child;
    fcntl(child.terminal, F_SETFD, FD_CLOEXEC);
    fcntl(terminal_slave, F_SETFD, FD_CLOEXEC);
  }
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  StreamEnds ends[3];
  bool opened = null_fd >= 0;
  for (int fd = 0; fd < 3 && opened; ++fd) {
    opened = openEnds(streams[fd], fd == STDIN_FILENO, null_fd, terminal_slave, ends[fd]);
  }
  // fork is skipped when any stream failed to open; the test ends already opened still pass to the
  // RunningChild, which closes them.
  const pid_t pid = opened ? fork() : -1;
  if (pid == 0) execChild(image, options, ends);

  // The child's ends are the child's alone now; a file is read back through the test's end.
  for (const StreamEnds& end : ends) {
    // The shared /dev/null and pty slave are closed once below, and a file's single descriptor is
    // kept as the test's end.
    if (end.child != null_fd && end.child != terminal_slave && end.child != end.test) {
      close(end.child);
    }
  }
  if (terminal_slave >= 0) close(terminal_slave);
  if (null_fd >= 0) close(null_fd);
  child.input = ends[STDIN_FILENO].test;
  child.output = ends[STDOUT_FILENO].test;
  child.error = ends[STDERR_FILENO].test;
  child.pid = pid;
  return child;
}

ChildRun finishChild(RunningChild& child) {
  ChildRun run;
  run.pid = child.pid;
  if (child.pid <= 0) return run;
  // Only a pty or pipe is read while the child runs; other kinds are only waited for.
  const int read_fd = child.error_stream == Stream::kTerminal ? child.terminal
                      : child.error_stream == Stream::kPipe   ? child.error
                                                              : -1;
  if (read_fd >= 0) {
    run.output = drain(read_fd, child.pid, child.deadline, run.timed_out);
    while (waitpid(child.pid, &run.status, 0) < 0 && errno == EINTR) {
    }
  } else if (!waitUntil(child.pid, child.deadline, &run.status)) {
    run.timed_out = true;
    kill(child.pid, SIGKILL);
    while (waitpid(child.pid, &run.status, 0) < 0 && errno == EINTR) {
    }
  }
  child.waited = true;
  // Read after the child has ended, from offset 0 with pread, since the shared offset sits at the
  // end of the child's writes.
  if (child.error_stream == Stream::kFile) run.output = readWholeFile(child.error);
  // Held open until the child has ended, so that its writes there never meet a hung-up terminal.
  for (int* fd : {&child.input, &child.output, &child.error, &child.terminal}) closeEnd(*fd);
  return run;
}

ChildRun runChild(const std::string& program, const ChildOptions& options) {
  RunningChild child = startChild(program, options);
  return finishChild(child);
}

ChildRun runIntoClosedPipe(const std::string& program, ChildOptions options) {
  std::vector<std::string> arguments = {
      "-c", "(sleep 0.2; exec \"$0\" \"$@\") 2>&1 | true; exit ${PIPESTATUS[0]}", program};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  options.arguments = std::move(arguments);
  return runChild("/bin/bash", options);
}

// Each read asks only for what is still wanted. timed_out is true only when poll times out, not
// when poll fails.
std::string readSome(int fd, std::size_t wanted, int timeout_milliseconds, bool* timed_out) {
  std::string text;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_milliseconds);
  if (timed_out != nullptr) *timed_out = false;
  char chunk[4096];
  while (text.size() < wanted) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, millisecondsUntil(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      if (timed_out != nullptr) *timed_out = ready == 0;
      break;
    }
    const ssize_t n = read(fd, chunk, std::min(wanted - text.size(), sizeof chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

std::string readWholeFile(int fd) {
  std::string text;
  char chunk[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t got = pread(fd, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

// Polls every 5 ms with WNOHANG, where 0 means still running; an error such as ECHILD returns
// false at once.
bool waitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int* status) {
  for (;;) {
    const pid_t done = waitpid(pid, status, WNOHANG);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace test_support
