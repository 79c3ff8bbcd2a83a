// The runner's server mode from outside: the helper program and the real check executable,
// started with "--listen=-" and driven through real pipes.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "case_name.hpp"
#include "helper_table.hpp"
#include "pipe_client.hpp"

namespace server_test {
namespace {

constexpr std::uint32_t kListNames = 1;
constexpr std::uint32_t kRunCheck = 2;
constexpr std::uint32_t kExit = 3;
constexpr std::uint32_t kVersionTag = 0x81;
constexpr std::uint32_t kNameListTag = 0x82;
constexpr std::uint32_t kOutcomeTag = 0x83;

constexpr std::uint8_t kFailed = 0x01;
constexpr std::uint8_t kSkipped = 0x02;
constexpr std::uint8_t kLeaked = 0x04;

// What each check of the helper's table must report, in table order.
const std::vector<Outcome> kHelperOutcomes = {
    {0, 0, 0}, {1, 0, 0}, {2, kFailed, 0}, {3, kSkipped, 0}, {4, kLeaked, 0}, {5, 0, 1}, {6, 0, 0},
};

std::vector<std::string> helperNames() {
  return std::vector<std::string>(kHelperNames.begin(), kHelperNames.end());
}

class Server : public ServerProcess {
 public:
  explicit Server(const std::string& program, InheritedModes modes = {})
      : ServerProcess(program, {"--listen=-"}, modes) {}

  // Reads the version message the server sends first; checks its tag and version.
  void expectVersion() {
    const std::optional<Message> version = readMessage();
    ASSERT_TRUE(version.has_value()) << "no version message";
    EXPECT_EQ(version->tag, kVersionTag);
    EXPECT_EQ(decodeVersion(*version), std::optional<std::uint32_t>(1));
  }

  std::optional<std::vector<std::string>> readNames() {
    const std::optional<Message> list = readMessage();
    if (!list.has_value()) return std::nullopt;
    EXPECT_EQ(list->tag, kNameListTag);
    return decodeNames(*list);
  }

  std::optional<Outcome> readOutcome() {
    const std::optional<Message> reply = readMessage();
    if (!reply.has_value()) return std::nullopt;
    EXPECT_EQ(reply->tag, kOutcomeTag);
    return decodeOutcome(*reply);
  }

  std::optional<Outcome> run(std::uint32_t index) {
    if (!send(encodeRunRequest(index))) return std::nullopt;
    return readOutcome();
  }
};

void expectCleanExit(Server& server) {
  ASSERT_TRUE(server.send(encodeRequest(kExit)));
  EXPECT_TRUE(server.outputEnds()) << "bytes after the exit request";
  const ChildEnd end = server.wait();
  EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
  EXPECT_EQ(end.status, 0) << server.errorOutput();
}

TEST(ServerHelper, ListsRunsAndExits) {
  Server server(KAVREN_SERVER_HELPER);
  server.expectVersion();
  ASSERT_TRUE(server.send(encodeRequest(kListNames)));
  EXPECT_EQ(server.readNames(), std::optional(helperNames()));

  // Forward and then backward: each check must see the fresh state whatever ran before it, so a
  // leak or a logged error never spills into the next check's outcome.
  for (std::uint32_t i = 0; i < kHelperOutcomes.size(); ++i) {
    EXPECT_EQ(server.run(i), std::optional(kHelperOutcomes[i])) << "index " << i;
  }
  for (std::uint32_t i = kHelperOutcomes.size(); i-- > 0;) {
    EXPECT_EQ(server.run(i), std::optional(kHelperOutcomes[i])) << "index " << i << " again";
  }
  expectCleanExit(server);
  EXPECT_NE(server.errorOutput().find("error: the helper's check logs this error\n"),
            std::string::npos)
      << server.errorOutput();
}

// A build system may send several requests before reading any reply; each must be answered in
// order, none dropped with an over-eager read.
TEST(ServerHelper, AnswersRequestsSentInOneWrite) {
  Server server(KAVREN_SERVER_HELPER);
  ASSERT_TRUE(server.send(encodeRunRequest(3) + encodeRequest(kListNames) + encodeRunRequest(0) +
                          encodeRunRequest(4) + encodeRequest(kExit)));
  server.expectVersion();
  EXPECT_EQ(server.readOutcome(), std::optional(kHelperOutcomes[3]));
  EXPECT_EQ(server.readNames(), std::optional(helperNames()));
  EXPECT_EQ(server.readOutcome(), std::optional(kHelperOutcomes[0]));
  EXPECT_EQ(server.readOutcome(), std::optional(kHelperOutcomes[4]));
  EXPECT_TRUE(server.outputEnds());
  const ChildEnd end = server.wait();
  EXPECT_TRUE(end.exited && end.status == 0) << server.errorOutput();
}

// A request that arrives in pieces is one request, not a truncated one.
TEST(ServerHelper, ReassemblesARequestSplitAcrossWrites) {
  Server server(KAVREN_SERVER_HELPER);
  server.expectVersion();
  const std::string request = encodeRunRequest(2);
  for (const std::string& piece : {request.substr(0, 3), request.substr(3, 6), request.substr(9)}) {
    ASSERT_TRUE(server.send(piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(server.readOutcome(), std::optional(kHelperOutcomes[2]));
  expectCleanExit(server);
}

// In server mode the runner writes no report lines: with only passing checks run, standard error
// stays empty and standard output holds nothing but protocol messages.
TEST(ServerHelper, WritesNothingButMessagesForPassingChecks) {
  Server server(KAVREN_SERVER_HELPER);
  server.expectVersion();
  for (const std::uint32_t i : {0u, 1u, 6u}) {
    EXPECT_EQ(server.run(i), std::optional(kHelperOutcomes[i]));
  }
  expectCleanExit(server);
  EXPECT_EQ(server.errorOutput(), "");
}

struct BadInputCase {
  const char* name;
  std::string input;
  bool close_input;  // false: the input stays open, so a server that waits for more bytes hangs
  std::string message;
};

// Names the case in CTest's list instead of dumping its bytes.
void PrintTo(const BadInputCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(ServerBadInput, EndsWithStatusOneAndAMessage) {
  const BadInputCase& c = GetParam();
  Server server(KAVREN_SERVER_HELPER);
  server.expectVersion();
  ASSERT_TRUE(server.send(c.input));
  if (c.close_input) server.closeInput();
  // Requests before the bad one are still answered; the bad one is not.
  if (c.input.starts_with(encodeRequest(kListNames))) {
    EXPECT_EQ(server.readNames(), std::optional(helperNames()));
  }
  EXPECT_TRUE(server.outputEnds()) << "a reply to bad input";
  const ChildEnd end = server.wait();
  EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(server.errorOutput(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerBadInput,
    ::testing::Values(
        BadInputCase{"UnknownTag", encodeRequest(7), false, "server: unknown request tag 7\n"},
        // A reply tag sent back is no request.
        BadInputCase{"ReplyTagAsRequest", encodeRequest(kOutcomeTag), false,
                     "server: unknown request tag 131\n"},
        // The tag is judged before the length, which is never read as a size to wait for.
        BadInputCase{"UnknownTagWithHugeBody", encodeMessage(0xDEADBEEF, 0xFFFFFFFF, ""), false,
                     "server: unknown request tag 3735928559\n"},
        BadInputCase{"TruncatedHeader", std::string("\x02\x00\x00", 3), true,
                     "server: end of input after 3 of the 8 bytes of a request header\n"},
        BadInputCase{"TruncatedHeaderOfSeven", encodeRunRequest(0).substr(0, 7), true,
                     "server: end of input after 7 of the 8 bytes of a request header\n"},
        BadInputCase{"TruncatedBody", encodeRunRequest(1).substr(0, 10), true,
                     "server: end of input after 2 of the 4 body bytes of a run request\n"},
        BadInputCase{"HeaderWithoutBody", encodeRunRequest(1).substr(0, 8), true,
                     "server: end of input after 0 of the 4 body bytes of a run request\n"},
        BadInputCase{"OversizedRunBody", encodeMessage(kRunCheck, 0xFFFFFFFF, ""), false,
                     "server: run request body length 4294967295 exceeds the maximum of 4 "
                     "bytes\n"},
        BadInputCase{"RunBodyOneTooLong", encodeMessage(kRunCheck, 5, ""), false,
                     "server: run request body length 5 exceeds the maximum of 4 bytes\n"},
        BadInputCase{"RunBodyTooShort", encodeRequest(kRunCheck, std::string("\x01\x00", 2)), false,
                     "server: run request body length 2 is below the required 4 bytes\n"},
        BadInputCase{"ListWithBody", encodeMessage(kListNames, 1, ""), false,
                     "server: list request body length 1 exceeds the maximum of 0 bytes\n"},
        BadInputCase{"ExitWithBody", encodeMessage(kExit, 0x10000, ""), false,
                     "server: exit request body length 65536 exceeds the maximum of 0 bytes\n"},
        // The table holds 7 checks: 7 is the first index outside it.
        BadInputCase{"IndexJustOutside", encodeRunRequest(7), false,
                     "server: run request index 7 outside the table of 7 checks\n"},
        BadInputCase{"IndexFarOutside", encodeRunRequest(0xFFFFFFFF), false,
                     "server: run request index 4294967295 outside the table of 7 checks\n"},
        BadInputCase{"EndWithoutExit", "", true, "server: end of input before an exit request\n"},
        BadInputCase{"EndAfterAListWithoutExit", encodeRequest(kListNames), true,
                     "server: end of input before an exit request\n"},
        BadInputCase{"BadRequestAfterAGoodOne", encodeRequest(kListNames) + encodeRequest(9), false,
                     "server: unknown request tag 9\n"}),
    test_support::CaseName());

// The peer closed its end of the server's output: the write fails with EPIPE, which the server
// reports like any bad input instead of dying of SIGPIPE.
TEST(ServerHelper, ReportsAWriteToAClosedOutput) {
  Server server(KAVREN_SERVER_HELPER);
  server.closeOutput();
  ASSERT_TRUE(server.send(encodeRequest(kListNames)));
  server.closeInput();
  const ChildEnd end = server.wait();
  EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
  EXPECT_EQ(end.status, 1);
  // Whether the version message still fit the pipe before it was closed is up to the scheduler.
  const std::string message = server.errorOutput();
  EXPECT_TRUE(message == "server: writing the version message failed: Broken pipe\n" ||
              message == "server: writing the name list failed: Broken pipe\n")
      << message;
}

// A build system may hand the server descriptors in non-blocking mode. Nothing to read yet, or no
// room to write, is a wait (EAGAIN), not a failed descriptor: a peer idle for 0.2 s between
// requests is still served.
TEST(ServerHelper, WaitsForAnIdlePeerOnANonBlockingInput) {
  Server server(KAVREN_SERVER_HELPER, {.nonblocking_input = true});
  server.expectVersion();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(server.send(encodeRequest(kListNames)));
  EXPECT_EQ(server.readNames(), std::optional(helperNames()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.run(2), std::optional(kHelperOutcomes[2]));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expectCleanExit(server);
  EXPECT_EQ(server.errorOutput(), "") << "the failing check writes nothing, the server neither";
}

// The version, `lists` name lists and the end of the output, then a clean exit: what a server
// sent `lists` list requests and an exit request owes its reader, however late it reads.
void expectListsThenExit(Server& server, int lists) {
  server.expectVersion();
  for (int i = 0; i < lists; ++i) {
    ASSERT_EQ(server.readNames(), std::optional(helperNames())) << "list " << i;
  }
  EXPECT_TRUE(server.outputEnds());
  const ChildEnd end = server.wait();
  EXPECT_TRUE(end.exited && end.status == 0) << server.errorOutput();
}

// Replies far beyond a pipe's 64 KiB to a reader that starts late: every byte arrives.
TEST(ServerHelper, WaitsForASlowReaderOnANonBlockingOutput) {
  constexpr int kLists = 500;
  Server server(KAVREN_SERVER_HELPER, {.nonblocking_output = true});
  std::string requests;
  for (int i = 0; i < kLists; ++i) requests += encodeRequest(kListNames);
  ASSERT_TRUE(server.send(requests + encodeRequest(kExit)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expectListsThenExit(server, kLists);
}

// A server that waits for its peer sleeps in poll(2). One that retries the read or write at once
// serves every request just as well, so only the processor time it burns while idle tells them
// apart: measured on the child's own CPU-time clock over an idle second, a sleeping server uses a
// few milliseconds at most and a spinning one most of the second, whatever the machine's load.
constexpr std::chrono::seconds kIdleWait{1};
constexpr std::chrono::milliseconds kMostProcessorTimeWhileIdle{200};

// The processor time the server uses while the test does nothing for kIdleWait, in milliseconds.
std::int64_t processorMillisecondsWhileIdle(const Server& server) {
  const std::optional<std::chrono::nanoseconds> before = server.processorTime();
  std::this_thread::sleep_for(kIdleWait);
  const std::optional<std::chrono::nanoseconds> after = server.processorTime();
  if (!before.has_value() || !after.has_value()) {
    ADD_FAILURE() << "the server's CPU-time clock cannot be read";
    return 0;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(*after - *before).count();
}

// Catches a read on a non-blocking input that would block retried at once instead of waited for.
TEST(ServerHelper, SleepsWhileThePeerSendsNothingToANonBlockingInput) {
  Server server(KAVREN_SERVER_HELPER, {.nonblocking_input = true});
  server.expectVersion();
  EXPECT_LT(processorMillisecondsWhileIdle(server), kMostProcessorTimeWhileIdle.count())
      << "ms of processor time in " << kIdleWait.count() << " s of waiting for a request";
  ASSERT_TRUE(server.send(encodeRequest(kListNames)));
  EXPECT_EQ(server.readNames(), std::optional(helperNames()));
  expectCleanExit(server);
}

// Catches a write on a non-blocking output that would block retried at once instead of waited
// for.
TEST(ServerHelper, SleepsWhileThePeerReadsNothingFromAFullNonBlockingOutput) {
  constexpr int kLists = 500;  // replies far beyond a pipe's 64 KiB
  Server server(KAVREN_SERVER_HELPER, {.nonblocking_output = true});
  std::string requests;
  for (int i = 0; i < kLists; ++i) requests += encodeRequest(kListNames);
  ASSERT_TRUE(server.send(requests + encodeRequest(kExit)));
  EXPECT_LT(processorMillisecondsWhileIdle(server), kMostProcessorTimeWhileIdle.count())
      << "ms of processor time in " << kIdleWait.count() << " s of waiting for room in the pipe";
  expectListsThenExit(server, kLists);
}

// The real check executable serves its own table, whatever it holds at the time.
TEST(ServerKavrenChecks, ListsRunsAndExits) {
  Server server(KAVREN_CHECKS);
  server.expectVersion();
  ASSERT_TRUE(server.send(encodeRequest(kListNames)));
  const std::optional<std::vector<std::string>> names = server.readNames();
  ASSERT_TRUE(names.has_value()) << "malformed name list";
  ASSERT_FALSE(names->empty());
  for (const std::string& name : *names) {
    EXPECT_TRUE(name.starts_with("kavren_kernel.test.")) << name;
  }
  for (std::uint32_t i = 0; i < names->size(); ++i) {
    EXPECT_EQ(server.run(i), std::optional(Outcome{i, 0, 0})) << (*names)[i];
  }
  expectCleanExit(server);
}

TEST(ServerKavrenChecks, RefusesTheFirstIndexPastItsTable) {
  Server server(KAVREN_CHECKS);
  server.expectVersion();
  ASSERT_TRUE(server.send(encodeRequest(kListNames)));
  const std::optional<std::vector<std::string>> names = server.readNames();
  ASSERT_TRUE(names.has_value());
  const auto count = static_cast<std::uint32_t>(names->size());
  ASSERT_TRUE(server.send(encodeRunRequest(count)));
  EXPECT_TRUE(server.outputEnds());
  const ChildEnd end = server.wait();
  EXPECT_TRUE(end.exited && end.status == 1) << "signal " << end.signal;
  EXPECT_EQ(server.errorOutput(), "server: run request index " + std::to_string(count) +
                                      " outside the table of " + std::to_string(count) +
                                      " checks\n");
}

}  // namespace
}  // namespace server_test
