// Small helpers shared by the fatal_error tests.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace fatal_error_test {

// Runs `function` with file descriptor 2 redirected into a pipe and returns what it wrote there.
// The function's output must fit the pipe's buffer (64 KiB on Linux): nothing reads the pipe
// until the function returns.
template <typename Function>
std::string captureStderr(Function function) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return "pipe2 failed";
  const int saved = dup(STDERR_FILENO);
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
  function();
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  char chunk[4096];
  for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) text.append(chunk, got);
  close(ends[0]);
  return text;
}

// Names a parameterized case by its `name` member, so that CTest lists readable names.
struct CaseName {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return info.param.name;
  }
};

}  // namespace fatal_error_test
