// The request loop and the message reader in memory, where the pace of every read and write, the
// failures of the descriptors and the bytes on the wire are under the test's control.
#include "check_runner/server_protocol.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "case_name.hpp"
#include "pipe_client.hpp"

namespace server_test {
namespace {

namespace wire = check_runner::server_protocol;

// How a fake descriptor moves bytes: at most `chunk` per call, and, with `interrupt`, every other
// call fails with EINTR before moving anything.
struct Pace {
  const char* name;
  std::size_t chunk;
  bool interrupt;
};

class MemorySource final : public wire::ByteSource {
 public:
  explicit MemorySource(std::string bytes, Pace pace = {"whole", SIZE_MAX, false},
                        int fail_with = 0)
      : bytes_(std::move(bytes)), pace_(pace), fail_with_(fail_with) {}

  wire::IoResult readSome(std::span<std::byte> into) noexcept override {
    if (pace_.interrupt && (interrupted_ = !interrupted_)) return {0, EINTR};
    if (position_ == bytes_.size() && fail_with_ != 0) return {0, fail_with_};
    const std::size_t n = std::min({into.size(), pace_.chunk, bytes_.size() - position_});
    std::memcpy(into.data(), bytes_.data() + position_, n);
    position_ += n;
    return {n, 0};
  }

  std::size_t position() const { return position_; }

 private:
  std::string bytes_;
  Pace pace_;
  int fail_with_;
  std::size_t position_ = 0;
  bool interrupted_ = false;
};

class MemorySink final : public wire::ByteSink {
 public:
  // Takes `capacity` bytes, then fails every write with `fail_with` (0: moves nothing and
  // reports no error either).
  explicit MemorySink(Pace pace = {"whole", SIZE_MAX, false}, std::size_t capacity = SIZE_MAX,
                      int fail_with = EPIPE)
      : pace_(pace), capacity_(capacity), fail_with_(fail_with) {}

  wire::IoResult writeSome(std::span<const std::byte> from) noexcept override {
    if (pace_.interrupt && (interrupted_ = !interrupted_)) return {0, EINTR};
    if (bytes_.size() == capacity_) return {0, fail_with_};
    const std::size_t n = std::min({from.size(), pace_.chunk, capacity_ - bytes_.size()});
    bytes_.append(reinterpret_cast<const char*>(from.data()), n);
    return {n, 0};
  }

  const std::string& bytes() const { return bytes_; }

 private:
  Pace pace_;
  std::size_t capacity_;
  int fail_with_;
  std::string bytes_;
  bool interrupted_ = false;
};

// Each index reports its own outcome, so a reply that carries another check's outcome shows.
class FakeTable final : public wire::ServedTable {
 public:
  explicit FakeTable(std::vector<std::string> names) : names_(std::move(names)) {}

  std::size_t size() const noexcept override { return names_.size(); }
  std::string_view name(std::size_t index) const noexcept override { return names_[index]; }
  wire::WireOutcome run(std::size_t index) noexcept override {
    runs_.push_back(index);
    return outcomeOf(index);
  }

  static wire::WireOutcome outcomeOf(std::size_t index) {
    return {static_cast<std::uint8_t>(index == 1 ? wire::kOutcomeFailed | wire::kOutcomeLeaked
                                                 : wire::kOutcomeSkipped),
            static_cast<std::uint32_t>(0x01020304 + index)};
  }

  const std::vector<std::size_t>& runs() const { return runs_; }

 private:
  std::vector<std::string> names_;
  std::vector<std::size_t> runs_;
};

std::string hex(std::initializer_list<unsigned> bytes) {
  std::string out;
  for (const unsigned b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

std::string describe(const wire::ServeResult& result) {
  stderr_output::LineBuilder message;
  wire::describe(result, message);
  return std::string(message.view());
}

const Pace kPaces[] = {
    {"Whole", SIZE_MAX, false},
    {"OneByte", 1, false},
    {"ThreeBytesInterrupted", 3, true},
    {"OneByteInterrupted", 1, true},
};

// Name the cases in CTest's list instead of dumping their bytes.
void PrintTo(const Pace& c, std::ostream* os) {
  *os << c.name;
}

class ServeAtPace : public ::testing::TestWithParam<Pace> {};

// A whole session byte for byte: the wire is little-endian, the name list is length-prefixed
// (the empty name and the two-byte Π included), the outcome is unpadded, and no pace of reads
// and writes changes a byte of it.
TEST_P(ServeAtPace, WritesTheSessionByteForByte) {
  MemorySource source(encodeRequest(1) + encodeRunRequest(1) + encodeRequest(3), GetParam());
  MemorySink sink(GetParam());
  FakeTable table({"a", "Π", ""});

  const wire::ServeResult result = wire::serve(source, sink, table);

  EXPECT_EQ(result.end, wire::ServeEnd::Exit) << describe(result);
  EXPECT_EQ(table.runs(), std::vector<std::size_t>{1});
  const std::string expected =
      hex({0x81, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}) + hex({0x82, 0, 0, 0, 19, 0, 0, 0, 3, 0, 0, 0}) +
      hex({1, 0, 0, 0, 'a'}) + hex({2, 0, 0, 0, 0xCE, 0xA0}) + hex({0, 0, 0, 0}) +
      hex({0x83, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 0x05, 0x05, 0x03, 0x02, 0x01});
  EXPECT_EQ(sink.bytes(), expected);
}

INSTANTIATE_TEST_SUITE_P(Paces, ServeAtPace, ::testing::ValuesIn(kPaces), test_support::CaseName());

struct ReadCase {
  const char* name;
  std::string input;
  int fail_with;  // the source's errno once its bytes are used up, 0 for the end of input
  wire::ReadStatus status;
  std::uint32_t tag;
  std::uint32_t body_length;
  std::size_t bytes_read;
  std::uint32_t run_index;
  std::size_t consumed;  // bytes taken from the source
};

void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadRequest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadRequest, StopsWhereTheRequestOrTheFaultEnds) {
  const ReadCase& c = GetParam();
  for (const Pace& pace : kPaces) {
    MemorySource source(c.input, pace, c.fail_with);
    const wire::RequestRead read = wire::readRequest(source);
    EXPECT_EQ(read.status, c.status) << pace.name;
    EXPECT_EQ(read.tag, c.tag) << pace.name;
    EXPECT_EQ(read.body_length, c.body_length) << pace.name;
    EXPECT_EQ(read.bytes_read, c.bytes_read) << pace.name;
    EXPECT_EQ(read.run_index, c.run_index) << pace.name;
    EXPECT_EQ(read.error_number, c.fail_with) << pace.name;
    EXPECT_EQ(source.position(), c.consumed) << pace.name;
  }
}

using S = wire::ReadStatus;
const std::string kTail = "tail bytes that belong to the next request";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRequest,
    ::testing::Values(
        ReadCase{"List", encodeRequest(1) + kTail, 0, S::Request, 1, 0, 0, 0, 8},
        ReadCase{"Exit", encodeRequest(3) + kTail, 0, S::Request, 3, 0, 0, 0, 8},
        ReadCase{"Run", encodeRunRequest(0x04030201) + kTail, 0, S::Request, 2, 4, 0, 0x04030201,
                 12},
        ReadCase{"Empty", "", 0, S::EndOfInput, 0, 0, 0, 0, 0},
        ReadCase{"FiveHeaderBytes", encodeRunRequest(0).substr(0, 5), 0, S::TruncatedHeader, 0, 0,
                 5, 0, 5},
        // Refused after the header: the body bytes stay unread.
        ReadCase{"UnknownTag", encodeMessage(0, 4, "abcd") + kTail, 0, S::UnknownTag, 0, 4, 0, 0,
                 8},
        ReadCase{"HugeRunBody", encodeMessage(2, 0xFFFFFFFF, kTail), 0, S::BodyTooLong, 2,
                 0xFFFFFFFF, 0, 0, 8},
        ReadCase{"ShortRunBody", encodeMessage(2, 3, kTail), 0, S::BodyTooShort, 2, 3, 0, 0, 8},
        ReadCase{"ListWithBody", encodeMessage(1, 1, kTail), 0, S::BodyTooLong, 1, 1, 0, 0, 8},
        ReadCase{"RunBodyCut", encodeRunRequest(5).substr(0, 11), 0, S::TruncatedBody, 2, 4, 3, 0,
                 11},
        ReadCase{"FailsInHeader", encodeRunRequest(5).substr(0, 4), EIO, S::ReadFailed, 0, 0, 0, 0,
                 4},
        ReadCase{"FailsInBody", encodeRunRequest(5).substr(0, 9), EBADF, S::ReadFailed, 2, 4, 0, 0,
                 9}),
    test_support::CaseName());

TEST(Serve, RunsNoCheckForAnIndexOutsideTheTable) {
  MemorySource source(encodeRunRequest(3) + encodeRequest(3));
  MemorySink sink;
  FakeTable table({"a", "b", "c"});
  const wire::ServeResult result = wire::serve(source, sink, table);
  EXPECT_EQ(result.end, wire::ServeEnd::IndexOutsideTable);
  EXPECT_TRUE(table.runs().empty());
  EXPECT_EQ(sink.bytes().size(), 12u) << "only the version message";
  EXPECT_EQ(describe(result), "server: run request index 3 outside the table of 3 checks\n");
}

// Every count printed takes the singular for 1 only.
TEST(Serve, NamesATableOfOneCheckInTheSingular) {
  MemorySource source(encodeRunRequest(1));
  MemorySink sink;
  FakeTable table({"a"});
  const wire::ServeResult result = wire::serve(source, sink, table);
  EXPECT_EQ(describe(result), "server: run request index 1 outside the table of 1 check\n");
}

// An exit request is the peer's own ending, not a failure: nothing to tell, not even the prefix
// of a line.
TEST(Serve, TellsNothingOfAnExit) {
  MemorySource source(encodeRequest(3));
  MemorySink sink;
  FakeTable table({"a"});
  const wire::ServeResult result = wire::serve(source, sink, table);
  ASSERT_EQ(result.end, wire::ServeEnd::Exit);
  EXPECT_EQ(describe(result), "");
}

// Names longer than the writer's buffer, and names holding a NUL byte, arrive whole.
TEST(Serve, ListsNamesOfAnyLengthAndContent) {
  const std::vector<std::string> names = {std::string(10000, 'x'), "short", std::string("a\0b", 3),
                                          std::string(5000, 'y') + "Π"};
  for (const Pace& pace : kPaces) {
    MemorySource source(encodeRequest(1) + encodeRequest(3));
    MemorySink sink(pace);
    FakeTable table(names);
    ASSERT_EQ(wire::serve(source, sink, table).end, wire::ServeEnd::Exit);
    const std::string_view list = std::string_view(sink.bytes()).substr(12);
    ASSERT_GE(list.size(), 8u);
    Message message{0x82, std::string(list.substr(8))};
    EXPECT_EQ(list.substr(0, 8), encodeMessage(0x82, message.body.size(), "")) << pace.name;
    EXPECT_EQ(decodeNames(message), std::optional(names)) << pace.name;
  }
}

struct WriteFailureCase {
  const char* name;
  std::size_t capacity;  // bytes the sink takes before it fails
  int fail_with;
  wire::ReplyTag reply;
  std::vector<std::size_t> runs;
  std::string message;
};

void PrintTo(const WriteFailureCase& c, std::ostream* os) {
  *os << c.name;
}

class WriteFailure : public ::testing::TestWithParam<WriteFailureCase> {};

// A failed write ends the serving at once: no further request is read and no check run.
TEST_P(WriteFailure, EndsTheServing) {
  const WriteFailureCase& c = GetParam();
  const std::string first = encodeRunRequest(0);
  MemorySource source(first + encodeRunRequest(1) + encodeRequest(3));
  MemorySink sink({"whole", SIZE_MAX, false}, c.capacity, c.fail_with);
  FakeTable table({"a", "b"});
  const wire::ServeResult result = wire::serve(source, sink, table);
  EXPECT_EQ(result.end, wire::ServeEnd::WriteFailed);
  EXPECT_EQ(result.reply, c.reply);
  EXPECT_EQ(table.runs(), c.runs);
  EXPECT_EQ(source.position(), c.runs.empty() ? 0 : first.size());
  EXPECT_EQ(describe(result), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteFailure,
    ::testing::Values(
        WriteFailureCase{"VersionToClosedPipe",
                         0,
                         EPIPE,
                         wire::ReplyTag::Version,
                         {},
                         "server: writing the version message failed: Broken pipe\n"},
        WriteFailureCase{"VersionCutShort",
                         5,
                         EPIPE,
                         wire::ReplyTag::Version,
                         {},
                         "server: writing the version message failed: Broken pipe\n"},
        // A descriptor that takes nothing and reports nothing must not spin the writer.
        WriteFailureCase{"SinkStalls",
                         0,
                         0,
                         wire::ReplyTag::Version,
                         {},
                         "server: writing the version message failed: Input/output error\n"},
        WriteFailureCase{"Outcome",
                         12 + 10,
                         EPIPE,
                         wire::ReplyTag::CheckOutcome,
                         {0},
                         "server: writing a check outcome failed: Broken pipe\n"}),
    test_support::CaseName());

extern "C" void ignoreSignal(int) {}

// A signal that arrives while the server waits for a request interrupts read(2); the reader
// retries instead of taking EINTR for a failed descriptor.
TEST(FdSource, RetriesAReadInterruptedByASignal) {
  struct sigaction action {};
  action.sa_handler = ignoreSignal;  // no SA_RESTART: the read really fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);

  const pthread_t reader = ::pthread_self();
  std::thread peer([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ::pthread_kill(reader, SIGUSR1);
    }
    const std::string request = encodeRunRequest(42);
    EXPECT_EQ(::write(fds[1], request.data(), request.size()),
              static_cast<ssize_t>(request.size()));
  });
  wire::FdSource source(fds[0]);
  const wire::RequestRead read = wire::readRequest(source);
  peer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  ::close(fds[0]);
  ::close(fds[1]);

  EXPECT_EQ(read.status, wire::ReadStatus::Request) << "errno " << read.error_number;
  EXPECT_EQ(read.run_index, 42u);
}

}  // namespace
}  // namespace server_test
