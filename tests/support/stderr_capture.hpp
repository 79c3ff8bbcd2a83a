// Captures what the calling process writes to file descriptor 2 while a function runs, through a
// temporary file, so that output of any length cannot block the writer.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>

namespace test_support {

template <typename Function>
std::string captureStderr(Function&& function) {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return "<tmpfile failed>";
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(file), STDERR_FILENO);
  std::forward<Function>(function)();
  dup2(saved, STDERR_FILENO);
  close(saved);

  std::string text;
  std::rewind(file);
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  std::fclose(file);
  return text;
}

}  // namespace test_support
