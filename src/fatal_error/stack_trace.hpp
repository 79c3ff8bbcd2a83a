// The stack trace of the fatal-error path: libbacktrace's state, the demangler, and the frames
// resolved from the executable's own debug information.
#pragma once

namespace fatal_error {

// Signal-safe once prepareStackTraces has run: no allocation, no lock but standard error's.
// Writes a stack trace of the calling thread to standard error (no lock taken), resolved from the
// executable's debug information, innermost frame first: "{file}:{line}: 0x{pc} in {function}"
// with the function demangled, followed by the source line as writeSourceLine writes it; a frame
// without line information is "0x{pc} in {symbol}" ("???" when even the symbol is unknown).
// With `skip` 0 the trace starts at the caller of writeStackTrace; each unit of `skip` leaves out
// one more physical frame (with the functions inlined into it). At most 100 frames are written,
// then "(stack trace cut after 100 frames)". When the executable cannot be read (no /proc, no
// address space left) libbacktrace's complaint is written once, "stack trace: failed to read
// executable information" among them, and every frame as "0x{pc} in ???".
void writeStackTrace(int skip) noexcept;

// Not signal-safe: called at installation, so that no later trace allocates.
// Lets the first report allocate nothing: makes libbacktrace's state, and unwinds the calling
// thread once, so that the unwinder finds its frame tables now. In a static executable libgcc
// sorts them on its first search, with malloc and free; in a report that could hang on the heap's
// lock or fault again, when the heap is what failed.
void prepareStackTraces() noexcept;

}  // namespace fatal_error
