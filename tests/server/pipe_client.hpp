// A small client of the runner's server mode for the tests: starts a program with its standard
// input and output on pipes and its standard error in a file (through the shared child-process
// support), and speaks the protocol to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"

namespace server_test {

// One message of the server: its tag and body bytes.
struct Message {
  std::uint32_t tag = 0;
  std::string body;
};

// The header and body of a request with any tag and any declared length.
std::string encodeMessage(std::uint32_t tag, std::uint32_t body_length, std::string_view body);
// A well-formed request.
std::string encodeRequest(std::uint32_t tag, std::string_view body = {});
std::string encodeRunRequest(std::uint32_t index);
std::string encodeU32(std::uint32_t value);

// The body of a version message as its u32 version; nullopt when it is not 4 bytes.
std::optional<std::uint32_t> decodeVersion(const Message& message);
// The names of a name-list body, in order; nullopt unless the body holds exactly the count it
// announces and nothing after the last name.
std::optional<std::vector<std::string>> decodeNames(const Message& message);

struct Outcome {
  std::uint32_t index = 0;
  std::uint8_t flags = 0;
  std::uint32_t errors_logged = 0;
  bool operator==(const Outcome&) const = default;
};
// nullopt when the body is not 9 bytes.
std::optional<Outcome> decodeOutcome(const Message& message);

// How the child ended.
struct ChildEnd {
  bool exited = false;
  int status = -1;  // when exited
  int signal = 0;   // when killed by a signal
};

// The modes the child inherits on its ends of the pipes.
struct InheritedModes {
  bool nonblocking_input = false;   // standard input in O_NONBLOCK
  bool nonblocking_output = false;  // standard output in O_NONBLOCK
};

class ServerProcess {
 public:
  // Starts `program` with `args` (argv[1...]). SIGPIPE is ignored in the test process so that a
  // write to a child that already quit fails instead of ending the test, and reset to its
  // default in the child, so that the child's own handling is what the test sees.
  ServerProcess(const std::string& program, const std::vector<std::string>& args,
                InheritedModes modes = {});
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Writes all of `bytes` to the child's standard input; false when the write failed.
  bool send(std::string_view bytes);
  void closeInput();
  // Closes the test's end of the child's standard output, so that the child's writes fail.
  void closeOutput();

  // The next message, or nullopt at the end of the child's output. Records a test failure and
  // returns nullopt on a truncated message or when nothing arrives within the time limit.
  std::optional<Message> readMessage();
  // True when the child's output ends before another byte arrives.
  bool outputEnds();

  // Waits for the child to end; kills it when it does not end within the time limit.
  ChildEnd wait();
  // Everything the child wrote to standard error so far.
  std::string errorOutput() const;

  // The processor time, user and system, that the running child has used so far (its own CPU-time
  // clock, so nothing of the test process counts); nullopt when the clock cannot be read.
  std::optional<std::chrono::nanoseconds> processorTime() const;

 private:
  test_support::RunningChild child_;
};

}  // namespace server_test
