#include "fatal_error/stack_trace.hpp"

#include <cxxabi.h>

#include <atomic>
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

using stderr_output::writeStderr;

namespace {

using stderr_output::Hex;
using stderr_output::LineBuilder;
using stderr_output::ReportLine;

// A stack overflow repeats one frame thousands of times; the first ones say all there is.
constexpr int kMaxFrames = 100;

std::atomic<backtrace_state*> backtrace_state_slot{nullptr};

// Signal-safe: no allocation, no lock but standard error's.
void writeBacktraceError(const char* message, int errnum) noexcept {
  LineBuilder line;
  line << "stack trace: " << (message != nullptr ? message : "unknown error");
  if (errnum > 0) line << " (errno " << static_cast<unsigned>(errnum) << ")";
  writeStderr(line.endLine().view());
}

// Signal-safe: no allocation, no lock but standard error's.
void onStateError(void* /*data*/, const char* message, int errnum) noexcept {
  writeBacktraceError(message, errnum);
}

// Signal-safe once prepareStackTraces has run: no allocation, no lock but standard error's.
// Made by prepareStackTraces, so that a report allocates nothing for it; in a program that never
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

// Signal-safe: no allocation, no lock but standard error's.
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

// Signal-safe in the static executable: no allocation, no lock but standard error's.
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

// Signal-safe: no allocation, no lock but standard error's.
void onTraceError(void* data, const char* message, int errnum) noexcept {
  auto& walk = *static_cast<TraceWalk*>(data);
  if (walk.last_error != nullptr && message != nullptr &&
      std::strcmp(walk.last_error, message) == 0) {
    return;
  }
  walk.last_error = message;
  writeBacktraceError(message, errnum);
}

// Signal-safe: no allocation, no lock but standard error's.
int onReturnAddress(void* data, std::uintptr_t pc) noexcept {
  auto& walk = *static_cast<TraceWalk*>(data);
  // The unwinder's end-of-stack marker (a return address of 0, less one), not a frame.
  if (pc == UINTPTR_MAX) return 0;
  walk.addresses[walk.address_count++] = pc;
  return walk.address_count == kMaxFrames + 1 ? 1 : 0;
}

// Signal-safe: no allocation, no lock but standard error's.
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

// Signal-safe: no allocation, no lock but standard error's.
// "0x{pc} in {function}", for an address that no line table covers.
void writeAddressFrame(std::uintptr_t pc, const char* symbol) noexcept {
  ReportLine line;
  line << "0x" << Hex{pc} << " in ";
  appendFunctionName(line.builder(), symbol);
  line.send();
}

// Signal-safe: no allocation, no lock but standard error's.
void onSymbol(void* data, std::uintptr_t pc, const char* symbol, std::uintptr_t /*value*/,
              std::uintptr_t /*size*/) noexcept {
  if (takeFrame(*static_cast<TraceWalk*>(data))) writeAddressFrame(pc, symbol);
}

// Signal-safe: no allocation, no lock but standard error's.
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

}  // namespace

// Not signal-safe: called at installation, so that no later trace allocates.
void prepareStackTraces() noexcept {
  backtrace_state* state = backtraceState();
  if (state == nullptr) return;
  TraceWalk walk{state};
  backtrace_simple(state, 0, onReturnAddress, onTraceError, &walk);
}

// Signal-safe once prepareStackTraces has run: no allocation, no lock but standard error's.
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

}  // namespace fatal_error
