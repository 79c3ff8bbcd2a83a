#include "fatal_error/fatal_error.hpp"

#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fatal_error/error_trace.hpp"
#include "stderr_output/stderr_output.hpp"

// GCC ships backtrace.h in its own include directory, which CMake names by its full path: adding
// that directory to the search path would shadow another compiler's own headers.
#include KAVREN_BACKTRACE_HEADER

// libstdc++'s callback demangler: the same one behind __cxa_demangle, but it hands the name out
// in pieces and keeps its work arrays on the stack, so it never calls malloc. libstdc++'s own
// debug-mode assertion printer uses it for that reason. Only the static libstdc++ carries it
// (the shared one does not export it), hence the weak reference: it resolves in the static check
// executable, where __cxa_demangle's archive member is linked in anyway, and is null in dynamic
// builds, which fall back to __cxa_demangle.
extern "C" int __gcclibcxx_demangle_callback(const char* mangled,
                                             void (*piece)(const char*, std::size_t, void*),
                                             void* opaque) __attribute__((weak));

namespace fatal_error {

using stderr_output::StderrLock;
using stderr_output::writeStderr;
using stderr_output::writeStderrNumber;

namespace {

void writeThreadPrefix() noexcept {
  // A fatal report starts a line of its own even when it interrupts a report line that the runner
  // has begun but not ended ("3/19 name..." before the check runs), or the progress display.
  stderr_output::ensureLineStart();
  writeStderr("thread ");
  writeStderrNumber(static_cast<std::uint64_t>(gettid()));
}

// The end of every fatal path. abort() alone is not enough: the checks or a library may have
// installed a SIGABRT handler or blocked the signal, and the process must die of SIGABRT so that
// the runner's parent and the shell see a crash, not an exit status.
[[noreturn]] void abortProcess() noexcept {
  std::signal(SIGABRT, SIG_DFL);
  sigset_t abort_only;
  sigemptyset(&abort_only);
  sigaddset(&abort_only, SIGABRT);
  pthread_sigmask(SIG_UNBLOCK, &abort_only, nullptr);
  std::abort();
}

// `skip` counts the frames of this file between the caller worth showing and panicFrom itself.
[[noreturn, gnu::noinline]] void panicFrom(int skip, std::string_view message,
                                           const ErrorTrace* trace) noexcept {
  StderrLock lock;
  writeThreadPrefix();
  writeStderr(" panic: ");
  writeStderr(message);
  writeStderr("\n");
  if (trace != nullptr && trace->size() > 0) writeErrorTrace(*trace);
  writeStackTrace(skip + 1);
  abortProcess();
}

// ---- Stack trace ------------------------------------------------------------------------------

// A stack overflow repeats one frame thousands of times; the first ones say all there is.
constexpr int kMaxFrames = 100;

std::atomic<backtrace_state*> backtrace_state_slot{nullptr};

void onBacktraceError(void* /*data*/, const char* message, int errnum) noexcept {
  writeStderr("stack trace: ");
  writeStderr(message != nullptr ? message : "unknown error");
  if (errnum > 0) {
    writeStderr(" (errno ");
    writeStderrNumber(static_cast<std::uint64_t>(errnum));
    writeStderr(")");
  }
  writeStderr("\n");
}

// Created on first use, not at start-up: a process that never fails never reads its own debug
// information. Two threads failing at once may both create one; the loser's is left unused,
// which costs a few pages on a path that ends the process anyway.
backtrace_state* backtraceState() noexcept {
  backtrace_state* state = backtrace_state_slot.load(std::memory_order_acquire);
  if (state != nullptr) return state;
  // A null file name makes libbacktrace read /proc/self/exe, which names the running executable
  // whatever argv[0] says, static or dynamic.
  backtrace_state* created = backtrace_create_state(nullptr, 1, onBacktraceError, nullptr);
  if (backtrace_state_slot.compare_exchange_strong(state, created, std::memory_order_acq_rel)) {
    return created;
  }
  return state;
}

struct DemangledName {
  char text[1024];
  std::size_t length = 0;
  bool truncated = false;
};

void appendPiece(const char* piece, std::size_t length, void* opaque) {
  auto& name = *static_cast<DemangledName*>(opaque);
  const std::size_t room = sizeof name.text - name.length;
  if (length > room) {
    length = room;
    name.truncated = true;
  }
  std::memcpy(name.text + name.length, piece, length);
  name.length += length;
}

// Writes `symbol` demangled when it is a mangled C++ name, as it is otherwise.
void writeFunctionName(const char* symbol) noexcept {
  if (symbol == nullptr) {
    writeStderr("???");
    return;
  }
  if (std::strncmp(symbol, "_Z", 2) == 0) {
    if (__gcclibcxx_demangle_callback != nullptr) {
      DemangledName name;
      if (__gcclibcxx_demangle_callback(symbol, appendPiece, &name) == 0) {
        writeStderr(std::string_view(name.text, name.length));
        if (name.truncated) writeStderr("...");
        return;
      }
    } else {
      // Dynamic builds only (the sanitizer builds): __cxa_demangle mallocs its result, which a
      // fault inside malloc could deadlock on; the shipped static executable never comes here.
      int status = 0;
      char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) {
        writeStderr(demangled);
        std::free(demangled);
        return;
      }
      std::free(demangled);
    }
  }
  writeStderr(symbol);
}

struct FrameWalk {
  backtrace_state* state;
  int frames = 0;
  bool cut = false;
};

void writeAddress(std::uintptr_t pc) noexcept {
  writeStderr("0x");
  writeStderrNumber(pc, 16);
}

void onSymbol(void* /*data*/, std::uintptr_t pc, const char* symbol, std::uintptr_t /*value*/,
              std::uintptr_t /*size*/) noexcept {
  writeAddress(pc);
  writeStderr(" in ");
  writeFunctionName(symbol);
  writeStderr("\n");
}

int onFrame(void* data, std::uintptr_t pc, const char* file, int line,
            const char* function) noexcept {
  auto& walk = *static_cast<FrameWalk*>(data);
  // The unwinder's end-of-stack marker (a return address of 0, less one), not a frame.
  if (pc == UINTPTR_MAX) return 0;
  if (walk.frames == kMaxFrames) {
    walk.cut = true;
    return 1;
  }
  ++walk.frames;
  if (file == nullptr) {
    // No line table covers this address (libc, a library built without -g): the symbol table
    // still names the function, when libbacktrace did not already look it up.
    if (function != nullptr) {
      onSymbol(data, pc, function, 0, 0);
    } else {
      backtrace_syminfo(walk.state, pc, onSymbol, onBacktraceError, data);
    }
    return 0;
  }
  writeStderr(file);
  writeStderr(":");
  writeStderrNumber(static_cast<std::uint64_t>(line));
  writeStderr(": ");
  writeAddress(pc);
  writeStderr(" in ");
  writeFunctionName(function);
  writeStderr("\n");
  writeSourceLine(file, static_cast<unsigned>(line));
  return 0;
}

// ---- Fault signals ----------------------------------------------------------------------------

constexpr int kFaultSignals[] = {SIGSEGV, SIGILL, SIGBUS, SIGFPE};

// Names as in <signal.h> and descriptions as glibc's strsignal gives them; strsignal itself may
// format into a thread-local buffer and is not safe in a signal handler.
std::string_view signalName(int signal_number) noexcept {
  switch (signal_number) {
    case SIGSEGV:
      return "SIGSEGV (Segmentation fault)";
    case SIGILL:
      return "SIGILL (Illegal instruction)";
    case SIGBUS:
      return "SIGBUS (Bus error)";
    case SIGFPE:
      return "SIGFPE (Floating point exception)";
    default:
      return "unknown signal";
  }
}

// Big enough for a stack overflow's report: libbacktrace's first read of the debug information
// and the demangler's arrays both run on this stack.
alignas(16) char fault_stack[256 * 1024];

void onFault(int signal_number, siginfo_t* info, void* /*context*/) {
  StderrLock lock;
  writeThreadPrefix();
  writeStderr(" received signal ");
  writeStderr(signalName(signal_number));
  writeStderr(" at address ");
  writeAddress(std::bit_cast<std::uintptr_t>(info->si_addr));
  writeStderr("\n");
  // Leaves out this handler and the kernel's signal-return trampoline that called it, so the
  // trace starts at the faulting instruction.
  writeStackTrace(2);
  abortProcess();
}

// Its only purpose is to not be SIG_IGN: a write to a closed pipe then fails with EPIPE instead
// of killing the process, and unlike SIG_IGN a handler is reset by exec, so children started by
// the checks get the default SIGPIPE behaviour they expect.
void onBrokenPipe(int /*signal_number*/) {}

}  // namespace

[[gnu::noinline]] void panic(std::string_view message, const ErrorTrace* trace) noexcept {
  panicFrom(1, message, trace);
}

[[gnu::noinline]] void panicIndexOutOfBounds(std::size_t index, std::size_t len) noexcept {
  stderr_output::LineBuilder message;
  message << "index out of bounds: index " << index << ", len " << len;
  panicFrom(1, message.view(), nullptr);
}

[[gnu::noinline]] void panicIntegerOverflow() noexcept {
  panicFrom(1, "integer overflow", nullptr);
}

[[gnu::noinline]] void unreachable() noexcept {
  panicFrom(1, "reached unreachable code", nullptr);
}

// Never inlined: `skip` counts physical frames from this one, so it must be a frame of its own.
[[gnu::noinline]] void writeStackTrace(int skip) noexcept {
  backtrace_state* state = backtraceState();
  if (state == nullptr) {
    writeStderr("stack trace unavailable\n");
    return;
  }
  FrameWalk walk{state};
  // skip + 1 leaves out this function itself.
  backtrace_full(state, skip + 1, onFrame, onBacktraceError, &walk);
  if (walk.cut) {
    writeStderr("(stack trace cut after ");
    writeStderrNumber(kMaxFrames);
    writeStderr(" frames)\n");
  }
}

void installFaultHandlers() noexcept {
  stack_t alternate{};
  alternate.ss_sp = fault_stack;
  alternate.ss_size = sizeof fault_stack;
  // Only the calling thread gets this stack (threads do not inherit it), so a stack overflow is
  // reported for the thread that installs the handlers, the one that runs the checks.
  sigaltstack(&alternate, nullptr);

  struct sigaction fault {};
  fault.sa_sigaction = onFault;
  fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second fault while reporting the first is not reported again: with every fault signal
  // blocked, the kernel ends the process at once instead of recursing into the handler.
  sigemptyset(&fault.sa_mask);
  for (const int signal_number : kFaultSignals) sigaddset(&fault.sa_mask, signal_number);
  for (const int signal_number : kFaultSignals) sigaction(signal_number, &fault, nullptr);

  struct sigaction broken_pipe {};
  broken_pipe.sa_handler = onBrokenPipe;
  sigemptyset(&broken_pipe.sa_mask);
  broken_pipe.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &broken_pipe, nullptr);
}

}  // namespace fatal_error
