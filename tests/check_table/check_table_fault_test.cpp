// The check table's failure side: the real checks run against kernels with one planted fault each
// (see plant_kernel_fault.cmake), and the report of the check that must catch the fault compared
// with what it has to say. A table whose expected and actual slots are swapped, whose tolerance is
// widened or whose assertion is dropped reports something else, or nothing, and fails its row.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>

#include "child_process.hpp"
#include "kavren_kernel/check_table.hpp"

namespace {

struct PlantedFault {
  const char* fault;  // the program kavren_checks_with_{fault} carries it
  std::size_t position;
  const char* error;
  // The assertion's own line before the report line; empty for a truth assertion, which writes
  // none.
  const char* failure_text;
  // The failing assertion as it stands in check_table.cpp; the trace must name its line.
  const char* assertion;
  // Which of the check's assertions that is, counted from 1: those before it passed, and none
  // after it ran.
  unsigned ordinal;
};

void PrintTo(const PlantedFault& row, std::ostream* os) {
  *os << row.fault;
}

const PlantedFault kPlantedFaults[] = {
    // Dividing by the length of (3, 4, 5, 1) instead of by w: 3/sqrt(51) where 3 is expected, at
    // the first assertion on a dehomogenised coordinate.
    {"cartesian3_divides_by_the_length", 1, "TestExpectedApproxEqAbs",
     "actual 0.42008402520840293, not within absolute tolerance 1e-10 of expected 3\n",
     "CHECK_TRY(expectApproxEqAbs(3.0, c[0], 1e-10));", 5},
    // p and -p are no longer antipodal; the check ends there, so the pair p, other (which such a
    // kernel also calls not antipodal, and would pass) is never tried.
    {"isAntipodalTo_keeps_the_sign_of_w", 4, "TestUnexpectedResult", "",
     "CHECK_TRY(expectTrue(p.isAntipodalTo(neg_p, 1e-8)));", 1},
    // With the translation in row 3 the image of (1, 2, 3, 1) is (1, 2, 3, 141).
    {"pglTranslate_in_row_3", 9, "TestExpectedApproxEqAbs",
     "actual 0.0070921985815602835, not within absolute tolerance 1e-08 of expected 11\n",
     "CHECK_TRY(expectApproxEqAbs(11.0, c[0], 1e-8));", 1},
    // Two Newton steps leave 1/sqrt(4) about 2.1e-6 short.
    {"cordicInvSqrt_two_newton_steps", 14, "TestExpectedApproxEqAbs",
     "actual 0.4999978544248724, not within absolute tolerance 1e-10 of expected 0.5\n",
     "CHECK_TRY(expectApproxEqAbs(0.5, cordicInvSqrt(4.0), 1e-10));", 1},
};

// Where an assertion stands in check_table.cpp.
struct AssertionPlace {
  unsigned line = 0;
  unsigned ordinal = 0;  // among the CHECK_TRY lines of its check, counted from 1
};

// The place of the one line of check_table.cpp that holds `code`; a zero line (with a test
// failure) when none or several do. A check's assertions are counted from its definition, the
// last line before them that starts with its return type.
AssertionPlace placeInCheckTable(std::string_view code) {
  std::ifstream source(CHECK_TABLE_SOURCE);
  std::string line;
  AssertionPlace found;
  unsigned ordinal = 0;
  for (unsigned number = 1; std::getline(source, line); ++number) {
    if (line.starts_with("CheckResult ")) ordinal = 0;
    if (line.find("CHECK_TRY(") != std::string::npos) ++ordinal;
    if (line.find(code) == std::string::npos) continue;
    if (found.line != 0) {
      ADD_FAILURE() << "\"" << code << "\" stands on more than one line of check_table.cpp";
      return {};
    }
    found = {number, ordinal};
  }
  if (found.line == 0) ADD_FAILURE() << "\"" << code << "\" stands on no line of check_table.cpp";
  return found;
}

// The lines the run wrote from the first line of check `position` up to the next check's first
// line or the summary line.
std::string reportOfCheck(const std::string& output, std::size_t position) {
  const std::string own = std::to_string(position) + "/";
  const std::string next = std::to_string(position + 1) + "/";
  std::string report;
  bool inside = false;
  for (std::size_t begin = 0; begin < output.size();) {
    const std::size_t end = std::min(output.find('\n', begin), output.size() - 1) + 1;
    const std::string_view line(output.data() + begin, end - begin);
    if (!inside) {
      inside = line.starts_with(own);
    } else if (line.starts_with(next) || line.find(" passed, ") != std::string_view::npos) {
      break;
    }
    if (inside) report += line;
    begin = end;
  }
  return report;
}

class CheckTableAgainstAFaultyKernel : public testing::TestWithParam<PlantedFault> {};

TEST_P(CheckTableAgainstAFaultyKernel, FailsTheCheckAtTheAssertionThatCatchesTheFault) {
  const PlantedFault& row = GetParam();
  const check_runner::CheckTable table = kavren_kernel::checkTable();
  ASSERT_LE(row.position, table.size());
  const std::string name(table[row.position - 1].full_name);
  const std::string program =
      std::string(FAULTY_CHECK_PROGRAMS_DIR) + "/kavren_checks_with_" + row.fault;

  const test_support::ChildRun run = test_support::runChild(program, {});
  EXPECT_TRUE(run.exitedWith(1)) << run.describe();

  // Off a terminal the prefix stands before the check runs; an assertion that writes ends it with
  // a newline, and the runner then writes the whole line again with the outcome.
  const std::string prefix =
      std::to_string(row.position) + "/" + std::to_string(table.size()) + " " + name + "...";
  const std::string failure_text = row.failure_text;
  const AssertionPlace place = placeInCheckTable(row.assertion);
  EXPECT_EQ(place.ordinal, row.ordinal) << row.assertion;
  const std::string expected_head =
      prefix + (failure_text.empty() ? "" : "\n" + failure_text + prefix) + "FAIL (" + row.error +
      ")\n" + CHECK_TABLE_SOURCE + ":" + std::to_string(place.line) + ": in ";
  // The trace is one place, the check's own line, followed by that line's source text.
  const std::string expected_tail = "\n    " + std::string(row.assertion) + "\n";

  const std::string report = reportOfCheck(run.output, row.position);
  EXPECT_TRUE(report.starts_with(expected_head) && report.ends_with(expected_tail) &&
              report.find('\n', expected_head.size()) == report.size() - expected_tail.size())
      << "expected:\n"
      << expected_head << "{function}" << expected_tail << "got:\n"
      << report << "in the whole output:\n"
      << run.output;
}

INSTANTIATE_TEST_SUITE_P(Faults, CheckTableAgainstAFaultyKernel, testing::ValuesIn(kPlantedFaults),
                         [](const auto& info) { return std::string(info.param.fault); });

}  // namespace
