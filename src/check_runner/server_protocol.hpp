// The wire format of the check runner's server mode and the request loop that speaks it.
//
// Every message, in either direction, is an 8-byte header, the tag and the body length, each a
// u32 in little-endian byte order, followed by the body. The server sends its version first and
// then answers one request at a time until an exit request or bad input.
//
// Nothing here knows the check table or the runner: the loop reaches them through ServedTable,
// and the bytes through ByteSource and ByteSink. That keeps this layer free of the rest of the
// runner, so that it can be driven from memory in tests and by the fuzzer, and it keeps the
// request path free of allocation: request bodies are read into a fixed buffer after their
// declared length was checked against the fixed length of their kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "stderr_output/stderr_output.hpp"

namespace check_runner::server_protocol {

// Sent in the body of the version message; raised whenever a tag or a body layout changes.
inline constexpr std::uint32_t kProtocolVersion = 1;

inline constexpr std::size_t kHeaderSize = 8;

// Tags of the peer's requests.
enum class RequestTag : std::uint32_t {
  ListNames = 1,  // empty body
  RunCheck = 2,   // body: u32 index into the table
  Exit = 3,       // empty body
};

// Tags of the server's messages. They differ from the request tags so that a peer (or a test)
// that mistakes one direction for the other sees an unknown tag instead of a plausible message.
enum class ReplyTag : std::uint32_t {
  Version = 0x81,       // body: u32 kProtocolVersion
  NameList = 0x82,      // body: u32 count, then per check a u32 byte length and the UTF-8 name
  CheckOutcome = 0x83,  // body: u32 index, u8 flags, u32 errors logged (9 bytes, unpadded)
};

// Bits of the flags byte of a CheckOutcome message; the other bits are 0.
inline constexpr std::uint8_t kOutcomeFailed = 0x01;
inline constexpr std::uint8_t kOutcomeSkipped = 0x02;
inline constexpr std::uint8_t kOutcomeLeaked = 0x04;

inline constexpr std::uint32_t kOutcomeBodySize = 9;

// The body length every request of `tag` must declare: 4 for RunCheck, 0 for the others.
// Returns -1 for a tag that is not a request.
constexpr std::int64_t requestBodyLength(std::uint32_t tag) noexcept {
  switch (tag) {
    case static_cast<std::uint32_t>(RequestTag::ListNames):
    case static_cast<std::uint32_t>(RequestTag::Exit):
      return 0;
    case static_cast<std::uint32_t>(RequestTag::RunCheck):
      return 4;
    default:
      return -1;
  }
}

// The longest request body of any kind: the size of the reader's body buffer.
inline constexpr std::size_t kMaxRequestBody = 4;

// What one read(2)- or write(2)-like call did: `count` bytes moved, or, when `error_number` is
// not 0, nothing moved and the call failed with that errno. A read with count 0 and no error is
// the end of input.
struct IoResult {
  std::size_t count = 0;
  int error_number = 0;
};

// Where requests come from. readSome may return fewer bytes than asked and may fail with EINTR;
// the reader retries both.
class ByteSource {
 public:
  virtual IoResult readSome(std::span<std::byte> into) noexcept = 0;

 protected:
  ~ByteSource() = default;
};

// Where messages go. writeSome may take fewer bytes than offered and may fail with EINTR; the
// writer retries both. Any other failure (EPIPE from a closed pipe) ends the serving.
class ByteSink {
 public:
  virtual IoResult writeSome(std::span<const std::byte> from) noexcept = 0;

 protected:
  ~ByteSink() = default;
};

// A file descriptor as a source: one read(2) per call, errno passed on. A descriptor in
// non-blocking mode that has nothing to read yet (EAGAIN) is waited for with poll(2), as a
// blocking one would wait.
class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) noexcept : fd_(fd) {}
  IoResult readSome(std::span<std::byte> into) noexcept override;

 private:
  int fd_;
};

// A file descriptor as a sink: one write(2) per call, errno passed on. A descriptor in
// non-blocking mode that takes nothing yet (EAGAIN) is waited for with poll(2).
class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) noexcept : fd_(fd) {}
  IoResult writeSome(std::span<const std::byte> from) noexcept override;

 private:
  int fd_;
};

// Reads `into.size()` bytes, retrying short reads and EINTR. Returns the number of bytes read,
// which is short only at the end of input or on a failure; `error_number` tells which (0 for the
// end of input).
IoResult readFull(ByteSource& source, std::span<std::byte> into) noexcept;

// Writes all of `from`, retrying short writes and EINTR. A write that moves nothing without an
// error is taken as EIO, so that a broken sink cannot spin the writer.
IoResult writeFull(ByteSink& sink, std::span<const std::byte> from) noexcept;

enum class ReadStatus : std::uint8_t {
  Request,          // a whole, well-formed request
  EndOfInput,       // the input ended before the first byte of a header
  TruncatedHeader,  // the input ended inside a header
  UnknownTag,       // the header's tag is no request tag; nothing after the header was read
  BodyTooLong,      // the declared length exceeds its kind's; nothing after the header was read
  BodyTooShort,     // the declared length is below its kind's; nothing after the header was read
  TruncatedBody,    // the input ended inside the body
  ReadFailed,       // the source failed with something other than EINTR
};

// What readRequest found. Fields after `status` hold what was known when the read stopped.
struct RequestRead {
  ReadStatus status = ReadStatus::EndOfInput;
  std::uint32_t tag = 0;          // once the header is whole
  std::uint32_t body_length = 0;  // the declared length, once the header is whole
  std::size_t bytes_read = 0;     // of the header (TruncatedHeader) or body (TruncatedBody)
  int error_number = 0;           // ReadFailed
  std::uint32_t run_index = 0;    // a RunCheck request
};

// Reads one request: the header, then, once the tag is known and the declared length equals its
// kind's, the body into a fixed buffer. Checks happen in that order, so an unknown tag is told as
// such whatever its length, and a wrong length is refused before any body byte is read.
RequestRead readRequest(ByteSource& source) noexcept;

// What a check run produced, as it goes on the wire.
struct WireOutcome {
  std::uint8_t flags = 0;  // kOutcome* bits
  std::uint32_t errors_logged = 0;
};

// The table the loop serves. name() and run() are called only with index < size().
class ServedTable {
 public:
  virtual std::size_t size() const noexcept = 0;
  virtual std::string_view name(std::size_t index) const noexcept = 0;
  virtual WireOutcome run(std::size_t index) noexcept = 0;

 protected:
  ~ServedTable() = default;
};

enum class ServeEnd : std::uint8_t {
  Exit,               // the peer asked to exit
  BadRequest,         // `request` tells what was wrong with the input
  IndexOutsideTable,  // `request.run_index` >= `table_size`
  NameListTooLong,    // the names do not fit a body length of u32
  WriteFailed,        // writing the message tagged `reply` failed with `error_number`
};

// How the serving ended.
struct ServeResult {
  ServeEnd end = ServeEnd::Exit;
  RequestRead request;
  std::size_t table_size = 0;
  ReplyTag reply = ReplyTag::Version;
  int error_number = 0;
};

// Writes the version message, then reads and answers requests until exit or the first bad input
// or failed write. A run request runs the check only after its index was checked; the reply to a
// request is written whole (and flushed) before the next request is read.
ServeResult serve(ByteSource& source, ByteSink& sink, ServedTable& table) noexcept;

// Appends to `message` the one line, prefixed "server: " and ending in '\n', for a serving that
// did not end with Exit, e.g. "server: run request index 25 outside the table of 19 checks\n"
// ("of 1 check" for a table of one: counts take the singular for 1 only). Appends nothing for
// Exit.
void describe(const ServeResult& result, stderr_output::LineBuilder& message) noexcept;

}  // namespace check_runner::server_protocol
