#include "fatal_error/fatal_error.hpp"

#include <cxxabi.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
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

using stderr_output::ReportLine;
using stderr_output::writeStderr;

namespace {

using stderr_output::Hex;
using stderr_output::LineBuilder;

// Called before a report's first line: a program that uses the kernel alone has no SIGPIPE or
// SIGXFSZ handler, and a report written to a closed pipe, or to a file past RLIMIT_FSIZE, must
// still end in SIGABRT rather than in the signal of its first write; blocked, the signal stays
// pending and the write fails with EPIPE or EFBIG.
// Signal-safe.
void blockWriteSignals() noexcept {
  sigset_t write_signals;
  sigemptyset(&write_signals);
  sigaddset(&write_signals, SIGPIPE);
  sigaddset(&write_signals, SIGXFSZ);
  pthread_sigmask(SIG_BLOCK, &write_signals, nullptr);
}

// Every report's first line starts "thread {tid}", to which the caller adds the rest. As a
// ReportLine it begins a line of its own even when it interrupts a report line that the runner
// has begun but not ended ("3/19 name..." before the check runs), or the progress display.
// Signal-safe.
void beginReport(ReportLine& line) noexcept {
  line << "thread " << static_cast<std::uint32_t>(gettid());
}

// The end of every fatal path. abort() alone is not enough: the checks or a library may have
// installed a SIGABRT handler or blocked the signal, and the process must die of SIGABRT so that
// the runner's parent and the shell see a crash, not an exit status.
//
// Left alone by AddressSanitizer, as is onFault, which calls it: before a call that does not
// return, the sanitizer inserts one that looks up the thread's stack in /proc/self/maps when it
// runs on the alternate signal stack, and a process without /proc or address space would die
// there, of the sanitizer's CHECK, instead of SIGABRT.
[[noreturn]] __attribute__((no_sanitize("address"))) void abortProcess() noexcept {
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
  blockWriteSignals();
  ReportLine line;
  beginReport(line);
  line << " panic: " << message;
  line.send();
  if (trace != nullptr && trace->size() > 0) writeErrorTrace(*trace);
  writeStackTrace(skip + 1);
  abortProcess();
}

// ---- Stack trace ------------------------------------------------------------------------------

// A stack overflow repeats one frame thousands of times; the first ones say all there is.
constexpr int kMaxFrames = 100;

std::atomic<backtrace_state*> backtrace_state_slot{nullptr};

void writeBacktraceError(const char* message, int errnum) noexcept {
  LineBuilder line;
  line << "stack trace: " << (message != nullptr ? message : "unknown error");
  if (errnum > 0) line << " (errno " << static_cast<unsigned>(errnum) << ")";
  writeStderr(line.endLine().view());
}

void onStateError(void* /*data*/, const char* message, int errnum) noexcept {
  writeBacktraceError(message, errnum);
}

// Made by installFaultHandlers, so that a report allocates nothing for it; in a program that never
// installs the handlers (one that uses the kernel alone), on first use. libbacktrace takes its
// memory with mmap, never with malloc, and reads the debug information only when the first trace
// asks for it, so a process that never fails never reads it. Two threads failing at once in such
// a program may both create one; the loser's is left unused, which costs a few pages on a path
// that ends the process anyway.
backtrace_state* backtraceState() noexcept {
  backtrace_state* state = backtrace_state_slot.load(std::memory_order_acquire);
  if (state != nullptr) return state;
  // A null file name makes libbacktrace read /proc/self/exe, which names the running executable
  // whatever argv[0] says, static or dynamic.
  backtrace_state* created = backtrace_create_state(nullptr, 1, onStateError, nullptr);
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

// Appends `symbol` demangled when it is a mangled C++ name, as it is otherwise, "???" when null.
void appendFunctionName(LineBuilder& line, const char* symbol) noexcept {
  if (symbol == nullptr) {
    line << "???";
    return;
  }
  if (std::strncmp(symbol, "_Z", 2) == 0) {
    if (__gcclibcxx_demangle_callback != nullptr) {
      DemangledName name;
      if (__gcclibcxx_demangle_callback(symbol, appendPiece, &name) == 0) {
        line << std::string_view(name.text, name.length);
        if (name.truncated) line << "...";
        return;
      }
    } else {
      // Dynamic builds only (the sanitizer builds): __cxa_demangle mallocs its result, which a
      // fault inside malloc could deadlock on; the shipped static executable never comes here.
      int status = 0;
      char* demangled = abi::__cxa_demangle(symbol, nullptr, nullptr, &status);
      if (status == 0 && demangled != nullptr) {
        line << demangled;
        std::free(demangled);
        return;
      }
      std::free(demangled);
    }
  }
  line << symbol;
}

// One trace: the return addresses first, then the frames written for them. The addresses are
// collected before any is resolved, so that each frame keeps at least its address when the
// executable's information cannot be read. One address more than is written tells whether the
// trace is cut.
struct TraceWalk {
  backtrace_state* state;
  std::uintptr_t addresses[kMaxFrames + 1]{};
  int address_count = 0;
  int frames = 0;  // frame lines written
  bool cut = false;
  bool frame_written = false;  // for the address being resolved
  // libbacktrace reports a failure to read the executable again for every address it is asked
  // about; a message the same as the one before is not written again.
  const char* last_error = nullptr;
};

void onTraceError(void* data, const char* message, int errnum) noexcept {
  auto& walk = *static_cast<TraceWalk*>(data);
  if (walk.last_error != nullptr && message != nullptr &&
      std::strcmp(walk.last_error, message) == 0) {
    return;
  }
  walk.last_error = message;
  writeBacktraceError(message, errnum);
}

int onReturnAddress(void* data, std::uintptr_t pc) noexcept {
  auto& walk = *static_cast<TraceWalk*>(data);
  // The unwinder's end-of-stack marker (a return address of 0, less one), not a frame.
  if (pc == UINTPTR_MAX) return 0;
  walk.addresses[walk.address_count++] = pc;
  return walk.address_count == kMaxFrames + 1 ? 1 : 0;
}

// Counts one more frame line; false, and the trace cut, once kMaxFrames are written.
bool takeFrame(TraceWalk& walk) noexcept {
  if (walk.frames == kMaxFrames) {
    walk.cut = true;
    return false;
  }
  ++walk.frames;
  walk.frame_written = true;
  return true;
}

// "0x{pc} in {function}", for an address that no line table covers.
void writeAddressFrame(std::uintptr_t pc, const char* symbol) noexcept {
  ReportLine line;
  line << "0x" << Hex{pc} << " in ";
  appendFunctionName(line.builder(), symbol);
  line.send();
}

void onSymbol(void* data, std::uintptr_t pc, const char* symbol, std::uintptr_t /*value*/,
              std::uintptr_t /*size*/) noexcept {
  if (takeFrame(*static_cast<TraceWalk*>(data))) writeAddressFrame(pc, symbol);
}

int onFrame(void* data, std::uintptr_t pc, const char* file, int line,
            const char* function) noexcept {
  auto& walk = *static_cast<TraceWalk*>(data);
  if (file == nullptr) {
    // No line table covers this address (libc, a library built without -g): the symbol table
    // still names the function, when libbacktrace did not already look it up.
    if (function != nullptr) {
      onSymbol(data, pc, function, 0, 0);
    } else {
      backtrace_syminfo(walk.state, pc, onSymbol, onTraceError, data);
    }
    return walk.cut ? 1 : 0;
  }
  if (!takeFrame(walk)) return 1;
  ReportLine text;
  text << file << ":" << static_cast<unsigned>(line) << ": 0x" << Hex{pc} << " in ";
  appendFunctionName(text.builder(), function);
  text.send();
  writeSourceLine(file, static_cast<unsigned>(line));
  return 0;
}

// Lets the first report allocate nothing: makes libbacktrace's state, and unwinds the calling
// thread once, so that the unwinder finds its frame tables now. In a static executable libgcc
// sorts them on its first search, with malloc and free; in a report that could hang on the heap's
// lock or fault again, when the heap is what failed.
void prepareStackTraces() noexcept {
  backtrace_state* state = backtraceState();
  if (state == nullptr) return;
  TraceWalk walk{state};
  backtrace_simple(state, 0, onReturnAddress, onTraceError, &walk);
}

// ---- Fault signals ----------------------------------------------------------------------------

// Names as in <signal.h> and descriptions as glibc's strsignal gives them; strsignal itself may
// format into a thread-local buffer and is not safe in a signal handler.
struct FaultSignal {
  int number;
  std::string_view name;
  std::string_view description;
};

constexpr FaultSignal kFaultSignals[] = {
    {SIGSEGV, "SIGSEGV", "Segmentation fault"},
    {SIGILL, "SIGILL", "Illegal instruction"},
    {SIGBUS, "SIGBUS", "Bus error"},
    {SIGFPE, "SIGFPE", "Floating point exception"},
};

void appendSignal(LineBuilder& line, int signal_number) noexcept {
  for (const FaultSignal& signal : kFaultSignals) {
    if (signal.number == signal_number) {
      line << signal.name << " (" << signal.description << ")";
      return;
    }
  }
  line << "unknown signal";
}

__attribute__((no_sanitize("address"))) void onFault(int signal_number, siginfo_t* info,
                                                     void* /*context*/) {
  blockWriteSignals();
  ReportLine line;
  beginReport(line);
  line << " received signal ";
  appendSignal(line.builder(), signal_number);
  if (info->si_code <= 0) {
    // Sent with kill, sigqueue, raise or tgkill (SI_USER, SI_QUEUE, SI_TKILL), not raised by a
    // fault: there is no address, and the fields that would hold it hold the sender's pid and uid.
    line << " sent by process " << static_cast<std::uint32_t>(info->si_pid);
  } else {
    line << " at address 0x" << Hex{std::bit_cast<std::uintptr_t>(info->si_addr)};
  }
  line.send();
  // Leaves out this handler and the kernel's signal-return trampoline that called it, so the
  // trace starts at the faulting instruction.
  writeStackTrace(2);
  abortProcess();
}

// For SIGPIPE and SIGXFSZ. Its only purpose is to not be SIG_IGN: a write to a closed pipe, or
// past RLIMIT_FSIZE, then fails with EPIPE or EFBIG instead of killing the process, and unlike
// SIG_IGN a handler is reset by exec, so children started by the checks get the default
// behaviour they expect.
void onFailedWrite(int /*signal_number*/) {}

// A signal blocked in the mask that the thread was started with (a shell, a supervisor or a test
// harness may hand one down) is one that Linux delivers, when a fault raises it, by resetting it
// to its default action: the process would die of the raw signal without a report.
// Signal-safe, but called at installation only.
void unblockFaultSignals() noexcept {
  sigset_t faults;
  sigemptyset(&faults);
  for (const FaultSignal& signal : kFaultSignals) sigaddset(&faults, signal.number);
  pthread_sigmask(SIG_UNBLOCK, &faults, nullptr);
}

// A part of the fault handling that could not be set up: "fault handlers: {subject} ({cause}):
// {consequence}". Said, not fatal: the program's own work is unharmed, only a later fault's
// report is lost, and the line tells which.
void sayNotInstalled(std::string_view subject, std::string_view cause,
                     std::string_view consequence) noexcept {
  ReportLine line;
  line << "fault handlers: " << subject << " (" << cause << "): " << consequence;
  line.send();
}

// ---- Alternate signal stacks --------------------------------------------------------------------

// Big enough for a stack overflow's report: libbacktrace's first read of the debug information
// and the demangler's arrays both run on this stack.
constexpr std::size_t kFaultStackBytes = 256 * 1024;

// The installing thread's stack and a few for the threads the program starts. A fixed pool, so
// that giving a thread its stack allocates nothing; untouched pages of it cost no memory.
constexpr std::size_t kFaultStackCount = 4;
alignas(16) char fault_stacks[kFaultStackCount][kFaultStackBytes];
constinit std::atomic<bool> fault_stack_taken[kFaultStackCount]{};

void sayNoFaultStack(std::string_view cause) noexcept {
  LineBuilder subject;
  subject << "thread " << static_cast<std::uint32_t>(gettid()) << " has no alternate signal stack";
  sayNotInstalled(subject.view(), cause,
                  "a stack overflow on it will end the process without a report");
}

// True when the calling thread already runs with one of the pool's stacks.
bool hasPooledFaultStack() noexcept {
  stack_t current{};
  if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) return false;
  const auto sp = std::bit_cast<std::uintptr_t>(current.ss_sp);
  const auto pool = std::bit_cast<std::uintptr_t>(&fault_stacks[0][0]);
  return sp >= pool && sp < pool + sizeof fault_stacks;
}

// Gives the calling thread a free stack of the pool and returns its slot, with the stack the
// thread had before in `previous`; -1, said on standard error, when none is free or sigaltstack
// refuses.
int takeFaultStack(stack_t* previous) noexcept {
  for (std::size_t slot = 0; slot < kFaultStackCount; ++slot) {
    if (fault_stack_taken[slot].exchange(true, std::memory_order_acquire)) continue;
    stack_t alternate{};
    alternate.ss_sp = fault_stacks[slot];
    alternate.ss_size = kFaultStackBytes;
    if (sigaltstack(&alternate, previous) == 0) return static_cast<int>(slot);
    const int error = errno;
    fault_stack_taken[slot].store(false, std::memory_order_release);
    LineBuilder cause;
    cause << "sigaltstack: " << std::strerror(error);
    sayNoFaultStack(cause.view());
    return -1;
  }
  LineBuilder cause;
  cause << "all " << kFaultStackCount << " are in use";
  sayNoFaultStack(cause.view());
  return -1;
}

void installHandler(int signal_number, std::string_view name, const struct sigaction& action,
                    std::string_view consequence) noexcept {
  if (sigaction(signal_number, &action, nullptr) == 0) return;
  const int error = errno;
  LineBuilder subject;
  subject << name << " is not handled";
  LineBuilder cause;
  cause << "sigaction: " << std::strerror(error);
  sayNotInstalled(subject.view(), cause.view(), consequence);
}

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
  TraceWalk walk{state};
  // skip + 1 leaves out this function itself.
  backtrace_simple(state, skip + 1, onReturnAddress, onTraceError, &walk);
  for (int i = 0; i < walk.address_count && !walk.cut; ++i) {
    walk.frame_written = false;
    backtrace_pcinfo(state, walk.addresses[i], onFrame, onTraceError, &walk);
    // Nothing known about the address, or nothing readable: the address alone.
    if (!walk.frame_written && takeFrame(walk)) writeAddressFrame(walk.addresses[i], nullptr);
  }
  if (walk.cut) {
    LineBuilder line;
    line << "(stack trace cut after " << static_cast<unsigned>(kMaxFrames) << " frames)";
    writeStderr(line.endLine().view());
  }
}

void installFaultHandlers() noexcept {
  // Called again, as a program that runs its runner more than once does, the thread keeps the
  // stack it has.
  if (!hasPooledFaultStack()) takeFaultStack(nullptr);
  prepareStackTraces();

  struct sigaction fault {};
  fault.sa_sigaction = onFault;
  fault.sa_flags = SA_SIGINFO | SA_ONSTACK;
  // A second fault while reporting the first is not reported again: with every fault signal
  // blocked, the kernel ends the process at once instead of recursing into the handler.
  sigemptyset(&fault.sa_mask);
  for (const FaultSignal& signal : kFaultSignals) sigaddset(&fault.sa_mask, signal.number);
  for (const FaultSignal& signal : kFaultSignals) {
    installHandler(signal.number, signal.name, fault,
                   "such a fault will end the process without a report");
  }

  unblockFaultSignals();

  struct sigaction failed_write {};
  failed_write.sa_handler = onFailedWrite;
  sigemptyset(&failed_write.sa_mask);
  failed_write.sa_flags = SA_RESTART;
  installHandler(SIGPIPE, "SIGPIPE", failed_write, "a write to a closed pipe will end the process");
  installHandler(SIGXFSZ, "SIGXFSZ", failed_write,
                 "a write past the file size limit will end the process");
}

ThreadFaultStack::ThreadFaultStack() noexcept {
  // A thread starts with its creator's mask, which may block the fault signals.
  unblockFaultSignals();
  stack_t previous{};
  slot_ = takeFaultStack(&previous);
  previous_sp_ = previous.ss_sp;
  previous_size_ = previous.ss_size;
  previous_flags_ = previous.ss_flags;
}

ThreadFaultStack::~ThreadFaultStack() {
  if (slot_ < 0) return;
  // Given back before the thread ends, so that nothing (a sanitizer's thread exit, which unmaps
  // the stack it finds) mistakes the pool's memory for its own.
  stack_t previous{};
  previous.ss_sp = previous_sp_;
  previous.ss_size = previous_size_;
  previous.ss_flags = previous_flags_ & SS_DISABLE;
  sigaltstack(&previous, nullptr);
  fault_stack_taken[slot_].store(false, std::memory_order_release);
}

}  // namespace fatal_error
