// A program that installs the fault handlers and then fails in the way its first argument names;
// a second argument "after-open-line" makes it leave a line of standard error unfinished first.
// fault_handler_test.cpp runs it through pipes and reads its standard error and exit status. The
// lines marked "faults:" are the ones the test expects under the first frame of the stack trace;
// keep each such statement on one line.
#include <dirent.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "check_runner/progress.hpp"
#include "fatal_error/fatal_error.hpp"
#include "fatal_error/fault_signals.hpp"
#include "kavren_kernel/kavren_kernel.hpp"
#include "stderr_output/stderr_output.hpp"

#if FAULT_HELPER_OWNS_MALLOC
#include "locking_malloc.hpp"
#endif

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

// Row 0 of column 4: flat index 16 of 16. Run before installFaultHandlers, as in a program that
// uses the kernel alone and so never installs a SIGPIPE handler.
FAULT_HELPER_NO_SANITIZE void readPastTheMatrix() {
  sink = static_cast<int>(kavren_kernel::PGL4::identity().get(0, 4));
}

// A SIGSEGV that no fault raised, sent in one of the ways that a signal's si_code tells apart.
void sendSigsegvToSelf(std::string_view how) {
  if (how == "sigqueue-sigsegv") {
    sigqueue(getpid(), SIGSEGV, sigval{});  // si_code SI_QUEUE
  } else if (how == "raise-sigsegv") {
    raise(SIGSEGV);  // si_code SI_TKILL
  }
}

// Tells the test through standard output that the handlers are installed, then waits for the
// SIGSEGV that the test sends (si_code SI_USER).
void awaitSigsegv() {
  if (write(STDOUT_FILENO, "r", 1) != 1) return;
  for (;;) pause();
}

// From here on every call of `syscall_number` fails with EPERM, as where a sandbox forbids it.
// Needs no privileges: no_new_privs makes the filter the process's own business.
bool refuseSystemCall(unsigned syscall_number) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, syscall_number, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// What the stack trace finds when no new mapping can be made: libbacktrace maps the executable's
// debug information before it reads it.
void leaveNoAddressSpace() {
  rlimit none{0, RLIM_INFINITY};
  setrlimit(RLIMIT_AS, &none);
}

void overflowStackOnSignal(int) {
  sink = overflowStack(0);
}

// The id of the one other thread of this process once it sleeps, and so has run its start.
pid_t otherThreadOnceAsleep() {
  const pid_t self = gettid();
  for (;;) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    pid_t asleep = -1;
    while (const dirent* task = readdir(tasks)) {
      const pid_t tid = static_cast<pid_t>(std::atol(task->d_name));
      if (tid <= 0 || tid == self) continue;
      std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
      std::string pid, command, state;
      // The command is in parentheses and may hold blanks, but not this helper's.
      if (stat >> pid >> command >> state && state == "S") asleep = tid;
    }
    closedir(tasks);
    if (asleep > 0) return asleep;
    usleep(10'000);
  }
}

// Starts the runner's progress thread and overflows its stack: a handler without SA_ONSTACK runs
// on the thread's own stack and recurses until it is exhausted. Never draws: no check is shown.
void overflowProgressThreadStack() {
  static constexpr check_runner::CheckEntry kTable[] = {{"kavren_kernel.test.never run", nullptr}};
  // The display starts only for a terminal that takes escape sequences; this helper says it has
  // one, whatever its standard error is.
  setenv("TERM", "xterm", 1);
  const check_runner::ProgressDisplay display(kTable, true);
  if (display.failedToStart()) return;
  const pid_t progress_thread = otherThreadOnceAsleep();
  struct sigaction recurse {};
  recurse.sa_handler = overflowStackOnSignal;
  sigaction(SIGUSR1, &recurse, nullptr);
  syscall(SYS_tgkill, getpid(), progress_thread, SIGUSR1);
  for (;;) pause();
}

#if FAULT_HELPER_OWNS_MALLOC
void* waitForever(void*) {
  for (;;) pause();
}

// A second thread first: with one thread only, glibc's own malloc takes no lock at all.
void faultInsideMallocWithASecondThread() {
  pthread_t second;
  if (pthread_create(&second, nullptr, waitForever, nullptr) != 0) return;
  locking_malloc::faultInsideTheNextAllocation();
  // Through a volatile pointer, so that the compiler cannot leave out an allocation it sees unused.
  void* (*volatile allocate)(std::size_t) = std::malloc;
  sink = allocate(1) != nullptr;
}
#endif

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

  if (mode == "kernel-guard") readPastTheMatrix();
  if (mode == "refused-sigaltstack" && !refuseSystemCall(SYS_sigaltstack)) return 3;
  if (mode == "refused-sigaction" && !refuseSystemCall(SYS_rt_sigaction)) return 3;

  fatal_error::installFaultHandlers();
  if (mode.starts_with("refused-")) {
    stderr_output::writeStderr("fault_helper: running\n");
    return 0;
  }
  if (argc > 2 && std::string_view(argv[2]) == "after-open-line") {
    stderr_output::writeStderr("3/19 kavren_kernel.test.name...");
  }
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
  } else if (mode == "sigqueue-sigsegv" || mode == "raise-sigsegv") {
    sendSigsegvToSelf(mode);
  } else if (mode == "await-sigsegv") {
    awaitSigsegv();
  } else if (mode == "no-address-space") {
    leaveNoAddressSpace();
    writeThroughNull();
  } else if (mode == "unreadable-executable") {
    if (!refuseSystemCall(SYS_openat) || !refuseSystemCall(SYS_open)) return 3;
    writeThroughNull();
  } else if (mode == "progress-thread-stack-overflow") {
    overflowProgressThreadStack();
#if FAULT_HELPER_OWNS_MALLOC
  } else if (mode == "fault-in-malloc") {
    faultInsideMallocWithASecondThread();
#endif
  }
  stderr_output::writeStderr("fault_helper: no fault for this mode\n");
  return 2;
}
