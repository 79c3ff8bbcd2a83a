#include "check_runner/command_line.hpp"

#include <charconv>

#include "stderr_output/stderr_output.hpp"

namespace check_runner {
namespace {

constexpr std::string_view kListen = "--listen=-";
constexpr std::string_view kSeed = "--seed=";
constexpr std::string_view kCacheDir = "--cache-dir";

// from_chars on an unsigned type already refuses a sign and reports values past the type's
// range; only the "every character consumed" rule is left to check here.
bool parseSeed(std::string_view text, std::uint32_t& seed) noexcept {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  seed = value;
  return true;
}

// The value is left unused: the checks keep no cache, and a build system passes it regardless.
bool isCacheDir(std::string_view argument) noexcept {
  if (!argument.starts_with(kCacheDir) || argument.size() < kCacheDir.size() + 2) return false;
  const char separator = argument[kCacheDir.size()];
  return separator == '=' || separator == ' ';
}

}  // namespace

CommandLineParse parseCommandLine(int argc, const char* const* argv) noexcept {
  CommandLineParse parse;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == kListen) {
      parse.command_line.server_mode = true;
    } else if (argument.starts_with(kSeed)) {
      const std::string_view value = argument.substr(kSeed.size());
      if (!parseSeed(value, parse.command_line.seed)) {
        parse.problem = CommandLineProblem::InvalidSeed;
        parse.offending = value;
        return parse;
      }
    } else if (isCacheDir(argument)) {
      continue;
    } else {
      parse.problem = CommandLineProblem::UnrecognizedArgument;
      parse.offending = argument;
      return parse;
    }
  }
  return parse;
}

void writeCommandLineProblem(const CommandLineParse& parse) noexcept {
  if (parse.problem == CommandLineProblem::None) return;
  stderr_output::ReportLine line;
  if (parse.problem == CommandLineProblem::UnrecognizedArgument) {
    line << "unrecognized command line argument: '" << parse.offending << "'";
  } else {
    line << "invalid --seed value '" << parse.offending
         << "': expected an unsigned 32-bit decimal number";
  }
  line.send();
}

}  // namespace check_runner
