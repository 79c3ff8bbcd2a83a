/*
 * Test-side client for the server's wire protocol. The encoders build messages of a 4-byte
 * little-endian tag, a 4-byte little-endian body length and the body. The decoders accept a reply
 * body only if its size matches its layout exactly, and return nullopt otherwise. ServerProcess
 * starts the server as a child with piped input and output and a file for errors. Tests send
 * requests with send, read whole messages with readMessage under kTimeoutMs, and reap the child
 * with wait, which kills it if it outlives the same timeout.
 */
#include "pipe_client.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>

namespace server_test {
namespace {

// Long enough for a loaded CI machine, short enough that a server stuck reading a body it should
// have refused fails the test instead of hanging it.
constexpr int kTimeoutMs = 20000;

// Assembles four bytes from `at`, least significant first; the caller must have at least at + 4
// bytes. Bytes 01 02 00 00 give 0x201 = 513.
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
  // Writes the low byte first, mirroring readU32, so 513 becomes 01 02 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// The declared length is written as given, not taken from body, so a header can claim more or
// fewer bytes than follow it.
std::string encodeMessage(std::uint32_t tag, std::uint32_t body_length, std::string_view body) {
  return encodeU32(tag) + encodeU32(body_length) + std::string(body);
}

std::string encodeRequest(std::uint32_t tag, std::string_view body) {
  return encodeMessage(tag, static_cast<std::uint32_t>(body.size()), body);
}

// Tag 2 with the index as a four-byte body, twelve bytes in all.
std::string encodeRunRequest(std::uint32_t index) {
  return encodeRequest(2, encodeU32(index));
}

std::optional<std::uint32_t> decodeVersion(const Message& message) {
  if (message.body.size() != 4) return std::nullopt;
  return readU32(message.body, 0);
}

// Needs a count followed by exactly that many length-prefixed names and no trailing bytes. Each
// bound check compares the bytes remaining with the size needed, instead of adding to `at`, so a
// huge length cannot wrap.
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
  // The layout is a 4-byte index, a 1-byte value at offset 4 and a 4-byte value at offset 5.
  if (message.body.size() != 9) return std::nullopt;
  return Outcome{readU32(message.body, 0), static_cast<std::uint8_t>(message.body[4]),
                 readU32(message.body, 5)};
}

ServerProcess::ServerProcess(const std::string& program, const std::vector<std::string>& args,
                             InheritedModes modes) {
  // With SIGPIPE ignored, writing to a server that has closed its input makes write fail with
  // EPIPE, so send returns false instead of the signal ending the test process.
  std::signal(SIGPIPE, SIG_IGN);
  test_support::ChildOptions options;
  options.arguments = args;
  options.standard_input = test_support::Stream::kPipe;
  options.standard_output = test_support::Stream::kPipe;
  options.standard_error = test_support::Stream::kFile;
  options.nonblocking_input = modes.nonblocking_input;
  options.nonblocking_output = modes.nonblocking_output;
  child_ = test_support::startChild(program, options);
  if (child_.pid < 0) ADD_FAILURE() << "could not start " << program << ": " << errno;
}

bool ServerProcess::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(child_.input, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted write is retried; a partial write advances past the bytes taken and loops
      // for the rest.
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ServerProcess::closeInput() {
  test_support::closeEnd(child_.input);
}

void ServerProcess::closeOutput() {
  test_support::closeEnd(child_.output);
}

std::optional<Message> ServerProcess::readMessage() {
  bool timed_out = false;
  const std::string header = test_support::readSome(child_.output, 8, kTimeoutMs, &timed_out);
  if (timed_out) {
    ADD_FAILURE() << "no message header from the server within " << kTimeoutMs << " ms";
    return std::nullopt;
  }
  // An empty read without a timeout is a clean end of output, so it returns nullopt with no
  // failure recorded; a short header is reported instead.
  if (header.empty()) return std::nullopt;
  if (header.size() < 8) {
    ADD_FAILURE() << "the server's output ended inside a header after " << header.size()
                  << " bytes";
    return std::nullopt;
  }
  Message message;
  message.tag = readU32(header, 0);
  const std::uint32_t length = readU32(header, 4);
  message.body = test_support::readSome(child_.output, length, kTimeoutMs, &timed_out);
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
  const std::string byte = test_support::readSome(child_.output, 1, kTimeoutMs, &timed_out);
  // The byte is consumed. A byte read or a timeout both mean the output has not ended.
  return byte.empty() && !timed_out;
}

ChildEnd ServerProcess::wait() {
  ChildEnd end;
  // Returns the default ChildEnd if the child never started or was already reaped, so a second
  // call does not wait on a stale pid.
  if (child_.pid <= 0 || child_.waited) return end;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
  int status = 0;
  if (!test_support::waitUntil(child_.pid, deadline, &status)) {
    ADD_FAILURE() << "the server did not end within " << kTimeoutMs << " ms; killing it";
    ::kill(child_.pid, SIGKILL);
    ::waitpid(child_.pid, &status, 0);
  }
  child_.waited = true;
  if (WIFEXITED(status)) {
    end.exited = true;
    end.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
  }
  return end;
}

std::string ServerProcess::errorOutput() const {
  return test_support::readWholeFile(child_.error);
}

std::optional<std::chrono::nanoseconds> ServerProcess::processorTime() const {
  clockid_t clock = 0;
  timespec used{};
  if (child_.pid <= 0 || ::clock_getcpuclockid(child_.pid, &clock) != 0 ||
      ::clock_gettime(clock, &used) != 0) {
    return std::nullopt;
  }
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

}  // namespace server_test
