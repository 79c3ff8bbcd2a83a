// A program that installs the fault handlers and then fails in the way its one argument names.
// fault_handler_test.cpp runs it through pipes and reads its standard error and exit status. The
// lines marked "faults:" are the ones the test expects under the first frame of the stack trace;
// keep each such statement on one line.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string_view>

#include "fatal_error/fatal_error.hpp"
#include "stderr_output/stderr_output.hpp"

namespace fault_helper {

// Where the faulting reads put their value, so that no read is optimized away.
volatile int sink;

// The sanitizers of the CI build would report these on their own before the fault; the point here
// is the fault itself.
#define FAULT_HELPER_NO_SANITIZE __attribute__((noinline, no_sanitize("address", "undefined")))

FAULT_HELPER_NO_SANITIZE void writeThroughNull() {
  volatile int* volatile target = nullptr;
  *target = 1;  // faults: null write
}

FAULT_HELPER_NO_SANITIZE void divideByZero() {
  volatile int dividend = 1;
  volatile int divisor = 0;
  sink = dividend / divisor;  // faults: integer division by zero
}

FAULT_HELPER_NO_SANITIZE void executeIllegalInstruction() {
  __builtin_trap();  // faults: illegal instruction
}

// A shared mapping larger than its file: touching a page past the end of the file is SIGBUS.
FAULT_HELPER_NO_SANITIZE void readBeyondEndOfFile() {
  const long page = sysconf(_SC_PAGESIZE);
  const int fd = memfd_create("fault_helper", 0);
  if (fd < 0 || ftruncate(fd, page) != 0) return;
  void* mapping = mmap(nullptr, 2 * static_cast<std::size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
  if (mapping == MAP_FAILED) return;
  const volatile char* bytes = static_cast<const volatile char*>(mapping);
  sink = bytes[page];  // faults: read past the end of the file
}

FAULT_HELPER_NO_SANITIZE int overflowStack(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  // Never true; it keeps the compiler from proving the recursion endless.
  if (depth < 0) return 0;
  return overflowStack(depth + 1) + frame[0];
}

FAULT_HELPER_NO_SANITIZE void indexOutOfBounds() {
  fatal_error::panicIndexOutOfBounds(16, 16);  // faults: panic
}

// The test closes the read end of our standard output and then our standard input; once input
// ends, the write must fail with EPIPE and the process must live on to say so.
int writeToClosedPipe() {
  char ignored[64];
  while (read(STDIN_FILENO, ignored, sizeof ignored) > 0) {
  }
  if (write(STDOUT_FILENO, "x", 1) < 0 && errno == EPIPE) {
    stderr_output::writeStderr("write to closed pipe failed with EPIPE\n");
    return 0;
  }
  stderr_output::writeStderr("write to closed pipe did not fail with EPIPE\n");
  return 1;
}

// Run after exec by a process that installed the handlers: what SIGPIPE does here.
int reportSigpipe() {
  struct sigaction current {};
  sigaction(SIGPIPE, nullptr, &current);
  if (current.sa_handler == SIG_DFL) {
    stderr_output::writeStderr("SIGPIPE: default\n");
  } else if (current.sa_handler == SIG_IGN) {
    stderr_output::writeStderr("SIGPIPE: ignored\n");
  } else {
    stderr_output::writeStderr("SIGPIPE: handler\n");
  }
  return 0;
}

}  // namespace fault_helper

// Each fault function is called, never tail-called (`return f()`), so that main stays on the stack
// and the trace can be seen to reach it.
int main(int argc, char** argv) {
  using namespace fault_helper;
  const std::string_view mode = argc > 1 ? argv[1] : "";
  // Before the handlers, as a freshly exec'd child of a process that has them sees it.
  if (mode == "report-sigpipe") return reportSigpipe();

  fatal_error::installFaultHandlers();
  if (mode == "closed-pipe") return writeToClosedPipe();
  if (mode == "exec-report-sigpipe") {
    char report[] = "report-sigpipe";
    char* child_argv[] = {argv[0], report, nullptr};
    execv("/proc/self/exe", child_argv);
    return 1;
  }
  if (mode == "null-write") {
    writeThroughNull();
  } else if (mode == "divide-by-zero") {
    divideByZero();
  } else if (mode == "illegal-instruction") {
    executeIllegalInstruction();
  } else if (mode == "bus-error") {
    readBeyondEndOfFile();
  } else if (mode == "stack-overflow") {
    sink = overflowStack(0);
  } else if (mode == "panic") {
    indexOutOfBounds();
  }
  stderr_output::writeStderr("fault_helper: no fault for this mode\n");
  return 2;
}
