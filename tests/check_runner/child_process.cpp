/*
 * Runs a program as a child process for the runner's tests and collects what it writes. runChild
 * starts the program under a pseudo-terminal or with standard error on a pipe. It reads that
 * output to its end or to a deadline, then reaps the child and keeps its wait status. ExecImage
 * builds argv and the environment before fork, so the child only calls async-signal-safe
 * functions, and execChild is the shared child side. runIntoClosedPipe wraps a run in bash so the
 * program writes into a pipe that has no reader, and startPipedChild and readSome drive a child
 * through three pipes.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace check_runner_test {
namespace {

// Everything the child needs is built before fork: between fork and exec only async-signal-safe
// calls are allowed, because the test process has threads.
struct ExecImage {
  // The strings own the text, and argv and envp point into them, so they must not change after the
  // pointer vectors are built.
  std::vector<std::string> argument_storage;
  std::vector<std::string> environment_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;

  // argv[0] is `program` itself, which is also the path execve runs. An inherited entry whose key
  // appears in `changes` is dropped; a change with a value adds key=value, and one with nullopt
  // only removes. Example: with A=0, B=2 and C=3 inherited, changes {{"A","1"},{"B",nullopt}} give
  // C=3, A=1.
  ExecImage(const std::string& program, const std::vector<std::string>& arguments,
            const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    argument_storage.push_back(program);
    argument_storage.insert(argument_storage.end(), arguments.begin(), arguments.end());
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      bool changed = false;
      for (const auto& change : changes) changed = changed || change.first == key;
      if (!changed) environment_storage.push_back(entry);
    }
    for (const auto& [key, value] : changes) {
      if (value) environment_storage.push_back(key + "=" + *value);
    }
    // The pointers are taken only after every push_back, because growing a vector of strings can
    // move a short string's characters and leave earlier pointers dangling.
    for (std::string& a : argument_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
};

// Runs in the child after fork.
[[noreturn]] void execChild(const ExecImage& image, const std::optional<rlimit>& stack_limit) {
  // A fault test ends by SIGABRT; a core file per run helps nobody.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  // An ignored SIGPIPE would be inherited through exec: the child starts with the default, so
  // that what it does about SIGPIPE is its own.
  signal(SIGPIPE, SIG_DFL);
  // Set after fork, so only the child and the program it executes run under the limit; exit code
  // 120 tells this failure apart from a failed execve's 127.
  if (stack_limit && setrlimit(RLIMIT_STACK, &*stack_limit) != 0) _exit(120);
  execve(image.argv[0], image.argv.data(), image.envp.data());
  _exit(127);
}

// Reads `fd` to its end, or until the child has run past `deadline` (then kills it). On a pty
// master, the end shows as EIO once the child's last descriptor of the slave is closed.
std::string drain(int fd, pid_t pid, std::chrono::steady_clock::time_point deadline,
                  bool& timed_out) {
  std::string text;
  char chunk[4096];
  // A poll timeout loops back so the deadline is checked again. A read of 0 (a pipe's end), or a
  // failure other than EINTR, ends the loop.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      // The killed child is reaped by runChild's waitpid after drain returns.
      kill(pid, SIGKILL);
      break;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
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

// A run that timed out counts as neither an exit nor a signal, because its status then comes from
// the SIGKILL that drain sent.
bool ChildRun::exitedWith(int code) const {
  return !timed_out && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool ChildRun::killedBy(int signal) const {
  return !timed_out && WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

// For failure messages: how the child ended, followed by everything it wrote.
std::string ChildRun::describe() const {
  std::string d;
  if (timed_out) {
    d = "timed out";
  } else if (WIFEXITED(status)) {
    d = "exit status " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    d = std::string("killed by signal ") + strsignal(WTERMSIG(status));
  }
  return d + "; output:\n" + output;
}

ChildRun runChild(const std::string& program, const ChildOptions& options) {
  const ExecImage image(program, options.arguments, options.environment);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  // If setup fails, this default ChildRun is returned and no child is started.
  ChildRun run;
  pid_t pid = -1;
  int read_fd = -1;

  termios mode{};
  cfmakeraw(&mode);  // no output processing: "\n" stays "\n"
  winsize size{};
  size.ws_row = 40;
  size.ws_col = options.columns;
  // Held open until the child has ended, so that its writes there never meet a hung-up terminal.
  int output_terminal = -1;
  // Under forkpty, the child's standard input, output and error are all the terminal, so read_fd
  // also carries standard output unless standard_output_apart sends it to /dev/null.
  if (options.pseudo_terminal) {
    pid = forkpty(&read_fd, nullptr, &mode, &size);
    if (pid == 0) {
      if (options.standard_output_apart) dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
      execChild(image, options.stack_limit);
    }
  } else {
    // Here standard error alone goes to a pipe. With standard_output_apart, standard output gets
    // its own pseudo-terminal, so the child still sees a terminal there while its errors are
    // captured separately. The close-on-exec flags keep the original descriptors out of the
    // executed program; the dup2 copies onto 0, 1 and 2 do not carry the flag.
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return run;
    int output_terminal_slave = -1;
    if (options.standard_output_apart) {
      if (openpty(&output_terminal, &output_terminal_slave, nullptr, &mode, &size) != 0) return run;
      fcntl(output_terminal, F_SETFD, FD_CLOEXEC);
      fcntl(output_terminal_slave, F_SETFD, FD_CLOEXEC);
    }
    pid = fork();
    if (pid == 0) {
      const int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, STDIN_FILENO);
      dup2(options.standard_output_apart ? output_terminal_slave : null_fd, STDOUT_FILENO);
      dup2(err_pipe[1], STDERR_FILENO);
      execChild(image, options.stack_limit);
    }
    // Closing the parent's copy of the write end lets the read end report end of file once the
    // child has closed its own copy.
    close(err_pipe[1]);
    if (output_terminal_slave >= 0) close(output_terminal_slave);
    read_fd = err_pipe[0];
  }
  if (pid < 0) {
    if (output_terminal >= 0) close(output_terminal);
    return run;
  }

  // The output is read to its end before waitpid, so a child blocked writing to a full pipe can
  // still finish.
  run.output = drain(read_fd, pid, deadline, run.timed_out);
  close(read_fd);
  while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  if (output_terminal >= 0) close(output_terminal);
  return run;
}

// bash runs the program after a 0.2 s delay, with its standard output and error going into a pipe
// whose reader, `true`, has usually exited by then. bash then exits with the program's status from
// PIPESTATUS[0]. The program path and options.arguments arrive as $0 and $@. Because the program's
// output goes into that pipe, the captured output holds only what bash itself writes.
ChildRun runIntoClosedPipe(const std::string& program, ChildOptions options) {
  std::vector<std::string> arguments = {
      "-c", "(sleep 0.2; exec \"$0\" \"$@\") 2>&1 | true; exit ${PIPESTATUS[0]}", program};
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  options.arguments = std::move(arguments);
  return runChild("/bin/bash", options);
}

// The parent keeps the write end of standard input and the read ends of standard output and error.
// Closing the child's ends here lets those reads see end of file when the child exits. The
// environment is passed unchanged, with no stack limit.
PipedChild startPipedChild(const std::string& program, const std::vector<std::string>& arguments) {
  const ExecImage image(program, arguments, {});
  int in_pipe[2], out_pipe[2], err_pipe[2];
  PipedChild child;
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    return child;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], STDIN_FILENO);
    dup2(out_pipe[1], STDOUT_FILENO);
    dup2(err_pipe[1], STDERR_FILENO);
    execChild(image, std::nullopt);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  child.pid = pid;
  child.stdin_fd = in_pipe[1];
  child.stdout_fd = out_pipe[0];
  child.stderr_fd = err_pipe[0];
  return child;
}

// Reads until at least `wanted` bytes have arrived, the time is up, or a read returns end of file
// or fails. Whole chunks are appended, so the result can be longer than `wanted`.
std::string readSome(int fd, std::size_t wanted, int timeout_milliseconds) {
  std::string text;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_milliseconds);
  char chunk[4096];
  while (text.size() < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or failed poll just loops back, so the deadline is checked again.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

}  // namespace check_runner_test
