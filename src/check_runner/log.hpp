// The runner's log: lines on standard error under the standard-error lock. Error-level lines are
// counted per check, and a check that logged one makes the run fail.
#pragma once

#include <cstdint>
#include <string_view>

namespace check_runner {

enum class LogLevel : std::uint8_t { Error, Warning, Info };

// Writes "{level}: {message}\n" ("error", "warning", "info") under the standard-error lock.
void log(LogLevel level, std::string_view message) noexcept;

// The number of error-level lines since the last reset.
std::uint32_t loggedErrors() noexcept;
void resetLoggedErrors() noexcept;

}  // namespace check_runner
