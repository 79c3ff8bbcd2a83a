// The check executable's command line. The accepted set is small and fixed, because a build
// system writes it: "--listen=-", "--seed=N", and "--cache-dir" with a value that is ignored.
#pragma once

#include <cstdint>
#include <string_view>

namespace check_runner {

// The seed of every check's random state when the command line names none. Fixed, so that two
// runs without --seed see the same numbers.
inline constexpr std::uint32_t kDefaultSeed = 0;

struct CommandLine {
  bool server_mode = false;  // "--listen=-": serve the table over standard input and output
  std::uint32_t seed = kDefaultSeed;
};

enum class CommandLineProblem : std::uint8_t {
  None,
  UnrecognizedArgument,  // `offending` is the whole argument
  InvalidSeed,           // `offending` is the text after "--seed="
};

struct CommandLineParse {
  CommandLine command_line;
  CommandLineProblem problem = CommandLineProblem::None;
  std::string_view offending;  // points into argv
};

// Reads argv[1] to argv[argc - 1] from left to right and stops at the first refused argument. A
// later --seed overrides an earlier one. Accepted, each as one argument:
//   "--listen=-"
//   "--seed=" followed by decimal digits only, no sign, value at most 4294967295
//   "--cache-dir", then one separator ('=' or ' '), then a non-empty value
CommandLineParse parseCommandLine(int argc, const char* const* argv) noexcept;

// Writes the message for `parse.problem` to standard error under the standard-error lock:
//   "unrecognized command line argument: '{argument}'\n"
//   "invalid --seed value '{value}': expected an unsigned 32-bit decimal number\n"
// Writes nothing for CommandLineProblem::None.
void writeCommandLineProblem(const CommandLineParse& parse) noexcept;

}  // namespace check_runner
