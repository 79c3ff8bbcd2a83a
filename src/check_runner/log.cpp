#include "check_runner/log.hpp"

#include <atomic>

#include "stderr_output/stderr_output.hpp"

namespace check_runner {
namespace {

constinit std::atomic<std::uint32_t> g_logged_errors{0};

std::string_view levelName(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error:
      return "error";
    case LogLevel::Warning:
      return "warning";
    case LogLevel::Info:
      return "info";
  }
  return "log";
}

}  // namespace

void log(LogLevel level, std::string_view message) noexcept {
  // Counted before the line is written, so the count never lags behind what the reader has seen.
  if (level == LogLevel::Error) g_logged_errors.fetch_add(1, std::memory_order_relaxed);
  stderr_output::ReportLine line;
  line << levelName(level) << ": " << message;
  line.send();
}

std::uint32_t loggedErrors() noexcept {
  return g_logged_errors.load(std::memory_order_relaxed);
}

void resetLoggedErrors() noexcept {
  g_logged_errors.store(0, std::memory_order_relaxed);
}

}  // namespace check_runner
