#include "pipe_client.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

namespace server_test {
namespace {

// Long enough for a loaded CI machine, short enough that a server stuck reading a body it should
// have refused fails the test instead of hanging it.
constexpr int kTimeoutMs = 20000;

std::uint32_t readU32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return value;
}

}  // namespace

std::string encodeU32(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

std::string encodeMessage(std::uint32_t tag, std::uint32_t body_length, std::string_view body) {
  return encodeU32(tag) + encodeU32(body_length) + std::string(body);
}

std::string encodeRequest(std::uint32_t tag, std::string_view body) {
  return encodeMessage(tag, static_cast<std::uint32_t>(body.size()), body);
}

std::string encodeRunRequest(std::uint32_t index) {
  return encodeRequest(2, encodeU32(index));
}

std::optional<std::uint32_t> decodeVersion(const Message& message) {
  if (message.body.size() != 4) return std::nullopt;
  return readU32(message.body, 0);
}

std::optional<std::vector<std::string>> decodeNames(const Message& message) {
  const std::string_view body = message.body;
  if (body.size() < 4) return std::nullopt;
  const std::uint32_t count = readU32(body, 0);
  std::vector<std::string> names;
  std::size_t at = 4;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (body.size() - at < 4) return std::nullopt;
    const std::uint32_t length = readU32(body, at);
    at += 4;
    if (body.size() - at < length) return std::nullopt;
    names.emplace_back(body.substr(at, length));
    at += length;
  }
  if (at != body.size()) return std::nullopt;
  return names;
}

std::optional<Outcome> decodeOutcome(const Message& message) {
  if (message.body.size() != 9) return std::nullopt;
  return Outcome{readU32(message.body, 0), static_cast<std::uint8_t>(message.body[4]),
                 readU32(message.body, 5)};
}

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& args,
                             InheritedModes modes) {
  std::signal(SIGPIPE, SIG_IGN);
  int to_child[2];
  int from_child[2];
  char error_path[] = "/tmp/server_test_stderr_XXXXXX";
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2 failed: " << errno;
    return;
  }
  error_file_ = ::mkostemp(error_path, O_CLOEXEC);
  if (error_file_ < 0) {
    ADD_FAILURE() << "mkostemp failed: " << errno;
    return;
  }
  ::unlink(error_path);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and exec. dup2 clears close-on-exec on the copy,
    // so the child keeps exactly its three standard descriptors.
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(to_child[0], 0) < 0 || ::dup2(from_child[1], 1) < 0 || ::dup2(error_file_, 2) < 0) {
      ::_exit(126);
    }
    // The child's ends are file descriptions of their own: the test's ends stay blocking.
    if ((modes.nonblocking_input && ::fcntl(0, F_SETFL, O_NONBLOCK) != 0) ||
        (modes.nonblocking_output && ::fcntl(1, F_SETFL, O_NONBLOCK) != 0)) {
      ::_exit(126);
    }
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  input_ = to_child[1];
  output_ = from_child[0];
  if (pid_ < 0) ADD_FAILURE() << "fork failed: " << errno;
}

ServerProcess::~ServerProcess() {
  closeInput();
  closeOutput();
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (error_file_ >= 0) ::close(error_file_);
}

bool ServerProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(input_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ServerProcess::closeInput() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void ServerProcess::closeOutput() {
  if (output_ >= 0) ::close(output_);
  output_ = -1;
}

std::string ServerProcess::readBytes(std::size_t n, bool* timed_out) {
  std::string bytes;
  *timed_out = false;
  while (bytes.size() < n) {
    pollfd ready{output_, POLLIN, 0};
    const int polled = ::poll(&ready, 1, kTimeoutMs);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) {
      *timed_out = true;
      return bytes;
    }
    char chunk[4096];
    const std::size_t want = std::min(n - bytes.size(), sizeof chunk);
    const ssize_t got = ::read(output_, chunk, want);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return bytes;
}

std::optional<Message> ServerProcess::readMessage() {
  bool timed_out = false;
  const std::string header = readBytes(8, &timed_out);
  if (timed_out) {
    ADD_FAILURE() << "no message header from the server within " << kTimeoutMs << " ms";
    return std::nullopt;
  }
  if (header.empty()) return std::nullopt;
  if (header.size() < 8) {
    ADD_FAILURE() << "the server's output ended inside a header after " << header.size()
                  << " bytes";
    return std::nullopt;
  }
  Message message;
  message.tag = readU32(header, 0);
  const std::uint32_t length = readU32(header, 4);
  message.body = readBytes(length, &timed_out);
  if (message.body.size() != length) {
    ADD_FAILURE() << "the server's body of tag " << message.tag << " ended after "
                  << message.body.size() << " of " << length << " bytes"
                  << (timed_out ? " (timed out)" : "");
    return std::nullopt;
  }
  return message;
}

bool ServerProcess::outputEnds() {
  bool timed_out = false;
  const std::string byte = readBytes(1, &timed_out);
  return byte.empty() && !timed_out;
}

ChildEnd ServerProcess::wait() {
  ChildEnd end;
  if (pid_ <= 0 || waited_) return end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid failed: " << errno;
      return end;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the server did not end within " << kTimeoutMs << " ms; killing it";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  waited_ = true;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

std::string ServerProcess::errorOutput() const {
  std::string text;
  char chunk[4096];
  off_t at = 0;
  for (;;) {
    const ssize_t got = ::pread(error_file_, chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

}  // namespace server_test
