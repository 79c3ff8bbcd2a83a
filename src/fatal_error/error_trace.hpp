// The trace of places that an error passed through on its way back to the check runner.
//
// A failed assertion records the place of its caller; every function that passes the error on
// adds its own place. The trace has a fixed capacity so that recording it never allocates:
// places beyond the capacity are counted, not stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace fatal_error {

// A place in the source, with the accessors of std::source_location. Held as plain data so that
// the fatal-error path needs no <source_location>, which clang 14 cannot parse with libstdc++ 12:
// the kernel, which links this path, stays usable from such a compiler.
class SourcePlace {
 public:
  constexpr SourcePlace() noexcept = default;
  constexpr SourcePlace(const char* file_name, std::uint_least32_t line,
                        const char* function_name) noexcept
      : file_name_(file_name), line_(line), function_name_(function_name) {}

  // From a std::source_location, or anything else with its three accessors.
  template <typename Location>
  constexpr SourcePlace(const Location& where) noexcept  // NOLINT(google-explicit-constructor)
      : SourcePlace(where.file_name(), where.line(), where.function_name()) {}

  constexpr const char* file_name() const noexcept { return file_name_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }
  constexpr const char* function_name() const noexcept { return function_name_; }

 private:
  const char* file_name_ = "";
  std::uint_least32_t line_ = 0;
  const char* function_name_ = "";
};

class ErrorTrace {
 public:
  static constexpr std::size_t kCapacity = 16;

  // Appends `where` unless the last recorded place lies in the same function: an assertion and
  // the propagation of its error on the same line of a check name one place, not two.
  void add(SourcePlace where) noexcept;

  std::size_t size() const noexcept { return size_; }
  std::size_t dropped() const noexcept { return dropped_; }
  const SourcePlace& operator[](std::size_t i) const noexcept { return places_[i]; }

 private:
  std::array<SourcePlace, kCapacity> places_{};
  std::size_t size_ = 0;
  std::size_t dropped_ = 0;
};

// Writes one block per place, innermost first: "file:line: in function", then the source line
// itself when the file can be read. Each block is written under the standard-error lock, which
// the fatal-error path already holds when it writes a trace (the lock is recursive). Signal-safe.
void writeErrorTrace(const ErrorTrace& trace) noexcept;

// Writes line `line` (counted from 1) of `file`, leading blanks removed, as "    {text}\n"; writes
// nothing when the file cannot be read, is shorter, or the line is blank. Lines longer than 256
// bytes are cut. Reads with open/read into stack buffers and takes no lock, so the stack trace of
// the fatal-error path shares it.
void writeSourceLine(const char* file, unsigned line) noexcept;

}  // namespace fatal_error
