/*
 * Encodes and decodes the server-mode wire and runs its request loop. serve sends the version
 * message through a MessageWriter, which reaches the ByteSink through writeFull. It then takes
 * each request from readRequest, which reads from a ByteSource through readFull, and answers
 * through the same writer. FdSource and FdSink wait out a non-blocking descriptor instead of
 * failing. describe turns how serve ended into one line for standard error.
 */
#include "check_runner/server_protocol.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "stderr_output/stderr_output.hpp"

namespace check_runner::server_protocol {
namespace {

// The wire is little-endian whatever the host is, so the bytes are put one by one.
void putU32(std::byte* at, std::uint32_t value) noexcept {
  // Byte i takes the bits from 8*i upward: 258 (0x102) goes out as 02 01 00 00.
  for (int i = 0; i < 4; ++i) {
    at[i] = static_cast<std::byte>(value >> (8 * i));
  }
}

std::uint32_t getU32(const std::byte* at) noexcept {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    // The inverse of putU32: the bytes 02 01 00 00 read back as 258 on any host.
    value |= std::to_integer<std::uint32_t>(at[i]) << (8 * i);
  }
  return value;
}

// Collects the bytes of one outgoing message and hands them to the sink in as few writes as the
// buffer allows. The first failed write is kept and every later put is dropped, so a message is
// composed without checking each put and the failure is read once at the end.
class MessageWriter {
 public:
  explicit MessageWriter(ByteSink& sink) noexcept : sink_(sink) {}

  void header(ReplyTag tag, std::uint32_t body_length) noexcept {
    std::byte bytes[kHeaderSize];
    putU32(bytes, static_cast<std::uint32_t>(tag));
    putU32(bytes + 4, body_length);
    put(bytes);
  }

  void putU32Value(std::uint32_t value) noexcept {
    std::byte bytes[4];
    putU32(bytes, value);
    put(bytes);
  }

  void putByte(std::uint8_t value) noexcept {
    const std::byte byte{value};
    put(std::span(&byte, 1));
  }

  void put(std::span<const std::byte> bytes) noexcept {
    // Once a write has failed, the rest of the message is dropped, so the sink never sees bytes
    // that follow a gap.
    if (error_number_ != 0) return;
    // used_ never exceeds the buffer's size, so this subtraction cannot wrap. With 4090 bytes
    // used, a 9-byte put first flushes those 4090 bytes and then lands at the buffer's start.
    if (bytes.size() > buffer_.size() - used_) {
      flush();
      // A long name goes straight to the sink instead of through the buffer in pieces.
      if (bytes.size() > buffer_.size()) {
        // The buffer was just flushed, so these bytes still follow everything put before them, in
        // order.
        write(bytes);
        return;
      }
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
  }

  // Returns 0, or the errno of the first failed write of this writer.
  int flush() noexcept {
    if (used_ != 0) {
      write(std::span(buffer_.data(), used_));
      used_ = 0;
    }
    return error_number_;
  }

 private:
  void write(std::span<const std::byte> bytes) noexcept {
    if (error_number_ != 0) return;
    // writeFull has already retried short writes and EINTR, so any errno it returns stops this
    // writer for good.
    error_number_ = writeFull(sink_, bytes).error_number;
  }

  ByteSink& sink_;
  std::array<std::byte, 4096> buffer_;
  std::size_t used_ = 0;
  int error_number_ = 0;
};

// The request's name in messages, e.g. "run request".
std::string_view requestName(std::uint32_t tag) noexcept {
  switch (tag) {
    case static_cast<std::uint32_t>(RequestTag::ListNames):
      return "list request";
    case static_cast<std::uint32_t>(RequestTag::RunCheck):
      return "run request";
    case static_cast<std::uint32_t>(RequestTag::Exit):
      return "exit request";
    // A tag outside the three request tags gets the generic name.
    default:
      return "request";
  }
}

// The reply's name in messages, e.g. "the name list".
std::string_view replyName(ReplyTag tag) noexcept {
  switch (tag) {
    case ReplyTag::Version:
      return "the version message";
    case ReplyTag::NameList:
      return "the name list";
    case ReplyTag::CheckOutcome:
      return "a check outcome";
  }
  return "a message";
}

// The C library's text for an errno, e.g. "Broken pipe"; in the C locale, as the runner never sets
// another.
std::string_view errorText(int error_number) noexcept {
  const char* text = std::strerror(error_number);
  return text != nullptr ? std::string_view(text) : std::string_view("unknown error");
}

}  // namespace

IoResult FdSource::readSome(std::span<std::byte> into) noexcept {
  for (;;) {
    // A read that returns 0 is passed on as the end of input; only a failure goes on to the wait
    // and retry below.
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    // A slow peer on a descriptor inherited in non-blocking mode is a wait, not an error.
    if (!stderr_output::waitIfWouldBlock(fd_, POLLIN)) return {0, errno};
  }
}

IoResult FdSink::writeSome(std::span<const std::byte> from) noexcept {
  for (;;) {
    const ssize_t n = ::write(fd_, from.data(), from.size());
    if (n >= 0) return {static_cast<std::size_t>(n), 0};
    if (!stderr_output::waitIfWouldBlock(fd_, POLLOUT)) return {0, errno};
  }
}

IoResult readFull(ByteSource& source, std::span<std::byte> into) noexcept {
  std::size_t done = 0;
  while (done < into.size()) {
    const IoResult r = source.readSome(into.subspan(done));
    // An interrupted call moved nothing, so it is retried from the same offset.
    if (r.error_number == EINTR) continue;
    if (r.error_number != 0) return {done, r.error_number};
    // End of input: the short count with error 0 tells the caller how far the bytes got.
    if (r.count == 0) break;
    done += r.count;
  }
  return {done, 0};
}

IoResult writeFull(ByteSink& sink, std::span<const std::byte> from) noexcept {
  std::size_t done = 0;
  while (done < from.size()) {
    const IoResult r = sink.writeSome(from.subspan(done));
    if (r.error_number == EINTR) continue;
    if (r.error_number != 0) return {done, r.error_number};
    // Without this, a sink that keeps taking nothing would loop forever.
    if (r.count == 0) return {done, EIO};
    done += r.count;
  }
  return {done, 0};
}

RequestRead readRequest(ByteSource& source) noexcept {
  RequestRead read;
  std::byte header[kHeaderSize];
  const IoResult got_header = readFull(source, header);
  if (got_header.error_number != 0) {
    read.status = ReadStatus::ReadFailed;
    read.error_number = got_header.error_number;
    return read;
  }
  if (got_header.count == 0) {
    read.status = ReadStatus::EndOfInput;
    return read;
  }
  // For example, 5 of 8 bytes before the end: bytes_read is then 5, for the message.
  if (got_header.count < kHeaderSize) {
    read.status = ReadStatus::TruncatedHeader;
    read.bytes_read = got_header.count;
    return read;
  }
  read.tag = getU32(header);
  read.body_length = getU32(header + 4);

  // Known tags give 0 or 4 and any other tag gives -1, so the tag is judged before its length.
  const std::int64_t expected = requestBodyLength(read.tag);
  if (expected < 0) {
    read.status = ReadStatus::UnknownTag;
    return read;
  }
  // The length must match exactly. A RunCheck that declares 6 is too long and one that declares 3
  // is too short, and neither has its body read.
  if (read.body_length > expected) {
    read.status = ReadStatus::BodyTooLong;
    return read;
  }
  if (read.body_length < expected) {
    read.status = ReadStatus::BodyTooShort;
    return read;
  }

  // The checks above leave body_length at 0 or 4, never more than this 4-byte buffer.
  std::array<std::byte, kMaxRequestBody> body;
  static_assert(kMaxRequestBody >= 4);
  const IoResult got_body = readFull(source, std::span(body.data(), read.body_length));
  if (got_body.error_number != 0) {
    read.status = ReadStatus::ReadFailed;
    read.error_number = got_body.error_number;
    return read;
  }
  if (got_body.count < read.body_length) {
    read.status = ReadStatus::TruncatedBody;
    read.bytes_read = got_body.count;
    return read;
  }
  if (read.tag == static_cast<std::uint32_t>(RequestTag::RunCheck)) {
    read.run_index = getU32(body.data());
  }
  read.status = ReadStatus::Request;
  return read;
}

ServeResult serve(ByteSource& source, ByteSink& sink, ServedTable& table) noexcept {
  ServeResult result;
  result.table_size = table.size();
  MessageWriter writer(sink);

  // Records which reply failed and its errno, and returns the result for serve to return at once.
  const auto failedWrite = [&](ReplyTag reply, int error_number) {
    result.end = ServeEnd::WriteFailed;
    result.reply = reply;
    result.error_number = error_number;
    return result;
  };

  // The version goes out first and is flushed before any request is read, so a peer can wait for
  // it.
  writer.header(ReplyTag::Version, 4);
  writer.putU32Value(kProtocolVersion);
  if (const int e = writer.flush(); e != 0) return failedWrite(ReplyTag::Version, e);

  for (;;) {
    result.request = readRequest(source);
    if (result.request.status != ReadStatus::Request) {
      result.end = ServeEnd::BadRequest;
      return result;
    }
    // readRequest returns Request only for the three request tags, so one of these cases always
    // matches.
    switch (static_cast<RequestTag>(result.request.tag)) {
      case RequestTag::ListNames: {
        // The length is summed before anything is written, so a list that does not fit is
        // refused whole instead of sent with a header that lies.
        std::uint64_t body_length = 4;
        // The count takes 4 bytes, and each name takes 4 for its length plus its own bytes: names
        // "a" and "bc" give 4 + 5 + 6 = 15.
        for (std::size_t i = 0; i < result.table_size; ++i) {
          body_length += 4 + std::uint64_t{table.name(i).size()};
        }
        // The sum is kept in 64 bits, so the total cannot wrap before this comparison.
        if (body_length > std::numeric_limits<std::uint32_t>::max()) {
          result.end = ServeEnd::NameListTooLong;
          return result;
        }
        writer.header(ReplyTag::NameList, static_cast<std::uint32_t>(body_length));
        writer.putU32Value(static_cast<std::uint32_t>(result.table_size));
        for (std::size_t i = 0; i < result.table_size; ++i) {
          const std::string_view name = table.name(i);
          writer.putU32Value(static_cast<std::uint32_t>(name.size()));
          // The name's bytes go out as they are, with no terminator; the length written before
          // them marks where the name ends.
          writer.put(std::as_bytes(std::span(name.data(), name.size())));
        }
        if (const int e = writer.flush(); e != 0) return failedWrite(ReplyTag::NameList, e);
        break;
      }
      case RequestTag::RunCheck: {
        const std::uint32_t index = result.request.run_index;
        // Checked before run, so ServedTable::run only ever gets an index below size().
        if (index >= result.table_size) {
          result.end = ServeEnd::IndexOutsideTable;
          return result;
        }
        const WireOutcome outcome = table.run(index);
        // 4 bytes of index, 1 of flags and 4 of errors logged make the 9 of kOutcomeBodySize, with
        // no padding.
        writer.header(ReplyTag::CheckOutcome, kOutcomeBodySize);
        writer.putU32Value(index);
        writer.putByte(outcome.flags);
        writer.putU32Value(outcome.errors_logged);
        if (const int e = writer.flush(); e != 0) return failedWrite(ReplyTag::CheckOutcome, e);
        break;
      }
      case RequestTag::Exit:
        result.end = ServeEnd::Exit;
        return result;
    }
  }
}

void describe(const ServeResult& result, stderr_output::LineBuilder& out) noexcept {
  const RequestRead& request = result.request;
  // Each case with something to tell starts its line through this, so that the two with nothing
  // to tell leave `out` as it was.
  const auto line = [&out]() -> stderr_output::LineBuilder& { return out << "server: "; };
  // Each case appends at most one line. Exit, and a BadRequest whose status is Request, return
  // before endLine and leave out as it was.
  switch (result.end) {
    case ServeEnd::Exit:
      return;
    case ServeEnd::BadRequest:
      switch (request.status) {
        // serve sets BadRequest only when the status is not Request, so this case only keeps the
        // switch whole.
        case ReadStatus::Request:
          return;
        case ReadStatus::EndOfInput:
          line() << "end of input before an exit request";
          break;
        case ReadStatus::TruncatedHeader:
          // For example: "end of input after 5 of the 8 bytes of a request header".
          line() << "end of input after " << request.bytes_read << " of the ";
          out.count(kHeaderSize, "byte", "bytes") << " of a request header";
          break;
        case ReadStatus::UnknownTag:
          line() << "unknown request tag " << request.tag;
          break;
        case ReadStatus::BodyTooLong:
          line() << requestName(request.tag) << " body length " << request.body_length
                 << " exceeds the maximum of ";
          // BodyTooLong and BodyTooShort come only from known tags, whose length is 0 or 4, so
          // this cast never sees -1.
          out.count(static_cast<std::uint64_t>(requestBodyLength(request.tag)), "byte", "bytes");
          break;
        case ReadStatus::BodyTooShort:
          line() << requestName(request.tag) << " body length " << request.body_length
                 << " is below the required ";
          out.count(static_cast<std::uint64_t>(requestBodyLength(request.tag)), "byte", "bytes");
          break;
        case ReadStatus::TruncatedBody:
          line() << "end of input after " << request.bytes_read << " of the ";
          // The declared length is the size the body should have had: "after 2 of the 4 body bytes
          // of a run request".
          out.count(request.body_length, "body byte", "body bytes")
              << " of a " << requestName(request.tag);
          break;
        case ReadStatus::ReadFailed:
          line() << "reading a request failed: " << errorText(request.error_number);
          break;
      }
      break;
    case ServeEnd::IndexOutsideTable:
      line() << "run request index " << request.run_index << " outside the table of ";
      out.count(result.table_size, "check", "checks");
      break;
    case ServeEnd::NameListTooLong:
      line() << "the names of the ";
      out.count(result.table_size, "check", "checks") << " do not fit one message";
      break;
    case ServeEnd::WriteFailed:
      line() << "writing " << replyName(result.reply)
             << " failed: " << errorText(result.error_number);
      break;
  }
  out.endLine();
}

}  // namespace check_runner::server_protocol
