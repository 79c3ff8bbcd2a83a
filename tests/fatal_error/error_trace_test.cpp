/*
 * Checks ErrorTrace and the functions that print it. ErrorTrace::add collapses consecutive places
 * in one function into the first of them. It keeps the first kCapacity places as the innermost and
 * counts the rest as dropped. writeErrorTrace prints each kept place as "file:line: in function",
 * then its source line as read back by writeSourceLine, then a dropped count when there is one.
 * The fixtures build source_location values from helper functions whose lines and names the tests
 * control.
 */
#include "fatal_error/error_trace.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "case_name.hpp"
#include "stderr_capture.hpp"

namespace {

using fatal_error::ErrorTrace;
using test_support::captureStderr;

// The source lines below are expected verbatim by the writeErrorTrace test.
std::source_location innerPlace() {
  return std::source_location::current();  // inner place
}

std::source_location outerPlace() {
  return std::source_location::current();  // outer place
}

// Both places share one function name but lie on different lines, so adding them in a row forms a
// run that add collapses to its first member.
std::pair<std::source_location, std::source_location> twoPlacesInOneFunction() {
  const std::source_location first = std::source_location::current();
  return {first, std::source_location::current()};
}

// One function, and so one function name, per N.
template <std::size_t N>
std::source_location placeIn() {
  return std::source_location::current();
}

// The pack expands to placeIn<0>(), placeIn<1>(), and so on, so each place sits in a different
// function and no two neighbours merge in add.
template <std::size_t... N>
std::vector<std::source_location> distinctPlaces(std::index_sequence<N...>) {
  return {placeIn<N>()...};
}

// Only the line and the function-name text are compared, the name as a string_view so that its
// content counts rather than its pointer; file and column are ignored.
bool samePlace(const fatal_error::SourcePlace& a, const fatal_error::SourcePlace& b) {
  return a.line() == b.line() && std::string_view(a.function_name()) == b.function_name();
}

// Places by letter: 'a' and 'A' lie in one function, on different lines.
std::source_location place(char letter) {
  // 'o' and any other letter fall through to outerPlace.
  switch (letter) {
    case 'a':
      return twoPlacesInOneFunction().first;
    case 'A':
      return twoPlacesInOneFunction().second;
    case 'i':
      return innerPlace();
    default:
      return outerPlace();
  }
}

// added holds the letters fed to add in order; kept holds the letters expected in the trace
// afterwards, each mapped through place().
struct AddCase {
  const char* name;
  const char* added;
  const char* kept;
};

class ErrorTraceAdd : public testing::TestWithParam<AddCase> {};

}  // namespace

TEST_P(ErrorTraceAdd, KeepsTheFirstPlaceOfEachRunInOneFunction) {
  ErrorTrace trace;
  // Each letter is a fresh call, so "ii" adds two equal places; the second is collapsed like any
  // later member of a run.
  for (const char* letter = GetParam().added; *letter != '\0'; ++letter) trace.add(place(*letter));
  const std::string_view kept = GetParam().kept;
  ASSERT_EQ(trace.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_TRUE(samePlace(trace[i], place(kept[i]))) << "place " << i;
  }
  EXPECT_EQ(trace.dropped(), 0u);
}

// For "iaAo", 'A' follows 'a' in the same function and is dropped, leaving "iao"; in "aiA" the 'i'
// breaks the run, so all three stay.
INSTANTIATE_TEST_SUITE_P(Runs, ErrorTraceAdd,
                         testing::Values(AddCase{"none", "", ""}, AddCase{"aA", "aA", "a"},
                                         AddCase{"Aa", "Aa", "A"}, AddCase{"aiA", "aiA", "aiA"},
                                         AddCase{"iaAo", "iaAo", "iao"},
                                         AddCase{"iioo", "iioo", "io"}),
                         test_support::CaseName());

TEST(ErrorTrace, KeepsTheInnermostPlacesAndCountsTheRest) {
  // kCapacity + 3 places, each in its own function: the first kCapacity added are kept, and the
  // last 3 only raise the dropped count.
  const std::vector<std::source_location> places =
      distinctPlaces(std::make_index_sequence<ErrorTrace::kCapacity + 3>());
  ErrorTrace trace;
  for (const std::source_location& where : places) trace.add(where);
  ASSERT_EQ(trace.size(), ErrorTrace::kCapacity);
  EXPECT_EQ(trace.dropped(), 3u);
  for (std::size_t i = 0; i < ErrorTrace::kCapacity; ++i) {
    EXPECT_TRUE(samePlace(trace[i], places[i])) << "place " << i;
  }
  // Still one place with the last one kept, so it is neither stored nor dropped.
  trace.add(places[ErrorTrace::kCapacity - 1]);
  EXPECT_EQ(trace.dropped(), 3u);
}

TEST(WriteErrorTrace, WritesEachPlaceWithItsSourceLineInnermostFirst) {
  ErrorTrace trace;
  const std::source_location inner = innerPlace();
  const std::source_location outer = outerPlace();
  trace.add(inner);
  trace.add(outer);
  // Each place prints as "file:line: in function", followed by its source line indented by four
  // spaces.
  const std::string expected =
      std::string(inner.file_name()) + ":" + std::to_string(inner.line()) + ": in " +
      inner.function_name() + "\n    return std::source_location::current();  // inner place\n" +
      outer.file_name() + ":" + std::to_string(outer.line()) + ": in " + outer.function_name() +
      "\n    return std::source_location::current();  // outer place\n";
  EXPECT_EQ(captureStderr([&] { fatal_error::writeErrorTrace(trace); }), expected);
}

TEST(WriteErrorTrace, WritesNothingForAnEmptyTrace) {
  EXPECT_EQ(captureStderr([] { fatal_error::writeErrorTrace(ErrorTrace()); }), "");
}

struct DroppedCase {
  const char* name;
  std::size_t extra;
  const char* last_line;
};

class WriteErrorTraceDropped : public testing::TestWithParam<DroppedCase> {};

TEST_P(WriteErrorTraceDropped, EndsWithTheNumberOfPlacesNotRecorded) {
  const std::vector<std::source_location> places =
      distinctPlaces(std::make_index_sequence<ErrorTrace::kCapacity + 2>());
  ErrorTrace trace;
  // extra is 0, 1 or 2, so the trace drops that many places.
  for (std::size_t i = 0; i < ErrorTrace::kCapacity + GetParam().extra; ++i) trace.add(places[i]);
  const std::string text = captureStderr([&] { fatal_error::writeErrorTrace(trace); });
  // The output must end with the last kept place's source line, followed by the dropped-count
  // line, which is empty when extra is 0.
  const std::string last = places[ErrorTrace::kCapacity - 1].function_name() +
                           std::string("\n    return std::source_location::current();\n") +
                           GetParam().last_line;
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

INSTANTIATE_TEST_SUITE_P(Counts, WriteErrorTraceDropped,
                         testing::Values(DroppedCase{"none", 0, ""},
                                         DroppedCase{"one", 1, "(1 more place dropped)\n"},
                                         DroppedCase{"two", 2, "(2 more places dropped)\n"}),
                         test_support::CaseName());

struct SourceLineCase {
  unsigned line;
  std::string written;
};

class WriteSourceLine : public testing::TestWithParam<SourceLineCase> {
 protected:
  // A file of its own per test process: CTest may run the cases side by side.
  void SetUp() override {
    // mkstemp replaces the XXXXXX in place, so it needs the string's writable buffer.
    std::string pattern = testing::TempDir() + "source_line_XXXXXX";
    const int fd = mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    path_ = pattern;
    // Longer than a read chunk before the interesting lines, so they straddle chunk borders.
    const std::string text = std::string(5000, '#') + "\n" +
                             "first line\n\n\t  indented line\t \r\n" + std::string(300, 'x') +
                             "\nlast line without newline";
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  void TearDown() override { unlink(path_.c_str()); }

  std::string path_;
};

TEST_P(WriteSourceLine, WritesTheLineIndentedOrNothing) {
  EXPECT_EQ(captureStderr([&] { fatal_error::writeSourceLine(path_.c_str(), GetParam().line); }),
            GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, WriteSourceLine,
    testing::Values(SourceLineCase{0, ""}, SourceLineCase{2, "    first line\n"},
                    SourceLineCase{3, ""}, SourceLineCase{4, "    indented line\n"},
                    SourceLineCase{5, "    " + std::string(256, 'x') + "\n"},
                    SourceLineCase{6, "    last line without newline\n"}, SourceLineCase{7, ""}),
    [](const testing::TestParamInfo<SourceLineCase>& info) {
      // SourceLineCase has no name field, so each case is named after its line number.
      return "line_" + std::to_string(info.param.line);
    });

TEST(WriteSourceLine, WritesNothingForAFileThatCannotBeRead) {
  // Both a missing file and a null path write nothing.
  EXPECT_EQ(captureStderr([] { fatal_error::writeSourceLine("/nonexistent/source.cpp", 1); }), "");
  EXPECT_EQ(captureStderr([] { fatal_error::writeSourceLine(nullptr, 1); }), "");
}
