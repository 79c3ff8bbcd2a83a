/*
 * Records the places an error passed through in a fixed-size trace and writes them to standard
 * error, each followed by its source line. ErrorTrace::add merges consecutive places in one
 * function and counts overflow as dropped. writeErrorTrace prints the stored places, then the
 * dropped count. writeSourceLine reopens the file with open and read and scans for the line.
 */
#include "fatal_error/error_trace.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

#include "stderr_output/stderr_output.hpp"

namespace fatal_error {
namespace {

bool isBlank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\r';
}

}  // namespace

void ErrorTrace::add(SourcePlace where) noexcept {
  // Compared by text, not by pointer: the same function's name may sit in several string pools.
  if (size_ > 0 && std::string_view(places_[size_ - 1].function_name()) == where.function_name()) {
    return;
  }
  // Once all 16 slots are filled, each further distinct place only raises the dropped count: 20
  // places print 16 blocks, then "(4 more places dropped)".
  if (size_ == kCapacity) {
    ++dropped_;
    return;
  }
  places_[size_++] = where;
}

void writeErrorTrace(const ErrorTrace& trace) noexcept {
  using stderr_output::LineBuilder;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const SourcePlace& place = trace[i];
    stderr_output::ReportLine line;
    line << place.file_name() << ":" << place.line() << ": in " << place.function_name();
    line.send();
    writeSourceLine(place.file_name(), place.line());
  }
  if (trace.dropped() > 0) {
    LineBuilder line;
    line << "(";
    line.count(trace.dropped(), "more place dropped)", "more places dropped)");
    stderr_output::writeStderr(line.endLine().view());
  }
}

void writeSourceLine(const char* file, unsigned line) noexcept {
  if (file == nullptr || line == 0) return;
  int fd;
  do {
    fd = ::open(file, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;

  char text[256];
  std::size_t length = 0;
  // Number of the line that the next byte belongs to: one plus the newlines seen so far.
  unsigned current = 1;
  bool complete = false;
  char chunk[4096];
  while (!complete) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A last line without a final newline still counts.
      complete = current == line;
      break;
    }
    for (ssize_t i = 0; i < got; ++i) {
      const char c = chunk[i];
      if (c == '\n') {
        if (current == line) {
          complete = true;
          break;
        }
        ++current;
      } else if (current == line && length < sizeof text && (length > 0 || !isBlank(c))) {
        text[length++] = c;
      }
    }
  }
  ::close(fd);

  while (length > 0 && isBlank(text[length - 1])) --length;
  if (!complete || length == 0) return;
  stderr_output::LineBuilder source_line;
  source_line << "    " << std::string_view(text, length);
  stderr_output::writeStderr(source_line.endLine().view());
}

}  // namespace fatal_error
