/*
 * Tests the command-line parser directly, in process. Each case's arguments get a program name in
 * front, go to parseCommandLine as argc and argv, and the returned CommandLineParse is checked:
 * mode and seed when accepted, problem kind and offending text when refused. A last test captures
 * standard error to pin the exact message writeCommandLineProblem prints for each problem kind.
 */
#include "check_runner/command_line.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "case_name.hpp"
#include "stderr_capture.hpp"

namespace {

using check_runner::CommandLineProblem;

using test_support::PrintTo;

// Builds an argv whose first entry is a program name, so the case tables can list options alone;
// the "nothing" case shows that this name by itself is no problem.
std::vector<const char*> withProgramName(const std::vector<const char*>& arguments) {
  std::vector<const char*> argv{"kavren_checks"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

struct AcceptedCase {
  const char* name;
  std::vector<const char*> arguments;  // without the program name
  bool server_mode;
  std::uint32_t seed;
};

// Seeds are unsigned 32-bit decimals: 4294967295 (2^32 − 1) is the largest accepted, "007" reads
// as 7, and of two seeds the later one holds. "--cache-dir /tmp/x" is passed as a single argument
// containing a space, and it is accepted.
const AcceptedCase kAcceptedCases[] = {
    {"nothing", {}, false, check_runner::kDefaultSeed},
    {"listen", {"--listen=-"}, true, check_runner::kDefaultSeed},
    {"seed", {"--seed=42"}, false, 42},
    {"seed_zero", {"--seed=0"}, false, 0},
    {"seed_largest", {"--seed=4294967295"}, false, 4294967295u},
    {"seed_leading_zeros", {"--seed=007"}, false, 7},
    {"later_seed_wins", {"--seed=1", "--seed=2"}, false, 2},
    {"all_together", {"--cache-dir=/tmp/c", "--seed=9", "--listen=-"}, true, 9},
    {"cache_dir_equals", {"--cache-dir=/tmp/x"}, false, check_runner::kDefaultSeed},
    {"cache_dir_space", {"--cache-dir /tmp/x"}, false, check_runner::kDefaultSeed},
};

class AcceptedCommandLine : public testing::TestWithParam<AcceptedCase> {};

TEST_P(AcceptedCommandLine, SetsModeAndSeed) {
  const AcceptedCase& c = GetParam();
  const std::vector<const char*> argv = withProgramName(c.arguments);
  // argc is the full vector size, program name included.
  const check_runner::CommandLineParse parse =
      check_runner::parseCommandLine(static_cast<int>(argv.size()), argv.data());
  // Only "--listen=-" turns on server mode; without a "--seed" the seed is kDefaultSeed.
  EXPECT_EQ(parse.problem, CommandLineProblem::None);
  EXPECT_EQ(parse.command_line.server_mode, c.server_mode);
  EXPECT_EQ(parse.command_line.seed, c.seed);
}

INSTANTIATE_TEST_SUITE_P(Cases, AcceptedCommandLine, testing::ValuesIn(kAcceptedCases),
                         test_support::CaseName());

struct RefusedCase {
  const char* name;
  std::vector<const char*> arguments;
  CommandLineProblem problem;
  // Exact text the parser blames: for InvalidSeed only the part after "=", which may be empty, and
  // for UnrecognizedArgument the whole argument.
  std::string_view offending;
};

// 4294967296 is one past the largest seed. A sign, hex, a leading space or an empty value gives
// InvalidSeed, but "--seed" without "=" is an unrecognized argument. Parsing stops at the first
// refusal, so in the last case "--seed=x" is never reached.
const RefusedCase kRefusedCases[] = {
    {"seed_too_large", {"--seed=4294967296"}, CommandLineProblem::InvalidSeed, "4294967296"},
    {"seed_far_too_large",
     {"--seed=99999999999999999999"},
     CommandLineProblem::InvalidSeed,
     "99999999999999999999"},
    {"seed_negative", {"--seed=-1"}, CommandLineProblem::InvalidSeed, "-1"},
    {"seed_plus", {"--seed=+1"}, CommandLineProblem::InvalidSeed, "+1"},
    {"seed_empty", {"--seed="}, CommandLineProblem::InvalidSeed, ""},
    {"seed_trailing_letter", {"--seed=12a"}, CommandLineProblem::InvalidSeed, "12a"},
    {"seed_hex", {"--seed=0x10"}, CommandLineProblem::InvalidSeed, "0x10"},
    {"seed_space", {"--seed= 1"}, CommandLineProblem::InvalidSeed, " 1"},
    {"cache_dir_alone", {"--cache-dir"}, CommandLineProblem::UnrecognizedArgument, "--cache-dir"},
    {"cache_dir_no_value",
     {"--cache-dir="},
     CommandLineProblem::UnrecognizedArgument,
     "--cache-dir="},
    {"cache_dir_longer_word",
     {"--cache-directory=x"},
     CommandLineProblem::UnrecognizedArgument,
     "--cache-directory=x"},
    {"bogus", {"--bogus"}, CommandLineProblem::UnrecognizedArgument, "--bogus"},
    {"short", {"-x"}, CommandLineProblem::UnrecognizedArgument, "-x"},
    {"empty", {""}, CommandLineProblem::UnrecognizedArgument, ""},
    {"listen_elsewhere",
     {"--listen=127.0.0.1"},
     CommandLineProblem::UnrecognizedArgument,
     "--listen=127.0.0.1"},
    {"seed_without_equals", {"--seed"}, CommandLineProblem::UnrecognizedArgument, "--seed"},
    {"stops_at_first_refusal",
     {"--seed=5", "--what", "--seed=x"},
     CommandLineProblem::UnrecognizedArgument,
     "--what"},
};

class RefusedCommandLine : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedCommandLine, NamesTheOffendingText) {
  const RefusedCase& c = GetParam();
  const std::vector<const char*> argv = withProgramName(c.arguments);
  const check_runner::CommandLineParse parse =
      check_runner::parseCommandLine(static_cast<int>(argv.size()), argv.data());
  EXPECT_EQ(parse.problem, c.problem);
  EXPECT_EQ(parse.offending, c.offending);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedCommandLine, testing::ValuesIn(kRefusedCases),
                         test_support::CaseName());

TEST(CommandLineProblemText, IsWrittenByteForByte) {
  check_runner::CommandLineParse unrecognized;
  unrecognized.problem = CommandLineProblem::UnrecognizedArgument;
  unrecognized.offending = "--bogus";
  check_runner::CommandLineParse seed;
  seed.problem = CommandLineProblem::InvalidSeed;
  seed.offending = "12a";
  // A default CommandLineParse carries no problem and must print nothing.
  const check_runner::CommandLineParse fine;

  // Compared byte for byte, quotes and final newline included.
  EXPECT_EQ(test_support::captureStderr([&] { writeCommandLineProblem(unrecognized); }),
            "unrecognized command line argument: '--bogus'\n");
  EXPECT_EQ(test_support::captureStderr([&] { writeCommandLineProblem(seed); }),
            "invalid --seed value '12a': expected an unsigned 32-bit decimal number\n");
  EXPECT_EQ(test_support::captureStderr([&] { writeCommandLineProblem(fine); }), "");
}

}  // namespace
