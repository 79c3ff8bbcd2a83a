#include "check_runner/server.hpp"

#include "check_runner/run_one_check.hpp"
#include "check_runner/server_protocol.hpp"
#include "stderr_output/stderr_output.hpp"

namespace check_runner {
namespace {

namespace wire = server_protocol;

// The check table as the request loop sees it: each run goes through runOneCheck, so a check
// served here starts from the same fresh state as in terminal mode.
class TableServed final : public wire::ServedTable {
 public:
  TableServed(CheckTable table, std::uint32_t seed) noexcept : table_(table), seed_(seed) {}

  std::size_t size() const noexcept override { return table_.size(); }
  std::string_view name(std::size_t index) const noexcept override {
    return table_[index].full_name;
  }

  // The failed check's error and trace are dropped: in server mode the peer reports the
  // outcome, and the assertion already wrote its own text to standard error.
  wire::WireOutcome run(std::size_t index) noexcept override {
    CheckResult result;
    const CheckOutcome outcome = runOneCheck(table_[index], seed_, &result);
    wire::WireOutcome out;
    if (outcome.verdict == Verdict::Failed) out.flags |= wire::kOutcomeFailed;
    if (outcome.verdict == Verdict::Skipped) out.flags |= wire::kOutcomeSkipped;
    if (outcome.leaked) out.flags |= wire::kOutcomeLeaked;
    out.errors_logged = outcome.errors_logged;
    return out;
  }

 private:
  CheckTable table_;
  std::uint32_t seed_;
};

}  // namespace

int runServerMode(CheckTable table, int in_fd, int out_fd, std::uint32_t seed) {
  wire::FdSource source(in_fd);
  wire::FdSink sink(out_fd);
  TableServed served(table, seed);
  const wire::ServeResult result = wire::serve(source, sink, served);
  if (result.end == wire::ServeEnd::Exit) return 0;

  stderr_output::ReportLine message;
  wire::describe(result, message.builder());
  message.send();
  return 1;
}

}  // namespace check_runner
