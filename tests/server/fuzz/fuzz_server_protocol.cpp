// libFuzzer target of the server's message reader and request loop, fed from memory.
//
// The first input byte sets the pace of the fake descriptors (bytes per call, and whether calls
// are interrupted with EINTR), the second how many bytes the output takes before it fails with
// EPIPE (0: never); the rest is the request stream. Besides the sanitizers' own findings, the
// target stops on any broken contract of the reader and the loop: a read that takes more bytes
// than its request holds, a refused header whose body was read anyway, a reply that is not
// well-formed, a message that is not one "server: " line.
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "check_runner/server_protocol.hpp"

namespace {

namespace wire = check_runner::server_protocol;

void require(bool ok) {
  if (!ok) __builtin_trap();
}

struct Pace {
  std::size_t chunk;
  bool interrupt;
};

Pace paceOf(std::uint8_t byte) {
  return {std::size_t{byte % 16u} + 1, (byte & 0x10) != 0};
}

class MemorySource final : public wire::ByteSource {
 public:
  MemorySource(const std::uint8_t* data, std::size_t size, Pace pace)
      : data_(data), size_(size), pace_(pace) {}

  wire::IoResult readSome(std::span<std::byte> into) noexcept override {
    if (pace_.interrupt && (interrupted_ = !interrupted_)) return {0, EINTR};
    std::size_t n = size_ - position_;
    if (n > into.size()) n = into.size();
    if (n > pace_.chunk) n = pace_.chunk;
    if (n != 0) std::memcpy(into.data(), data_ + position_, n);
    position_ += n;
    return {n, 0};
  }

  std::size_t position() const { return position_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  Pace pace_;
  std::size_t position_ = 0;
  bool interrupted_ = false;
};

// The replies to a bounded input are bounded too; past this much output the bytes are counted,
// not kept, and the replies go unchecked.
std::uint8_t g_output[1 << 20];

class MemorySink final : public wire::ByteSink {
 public:
  MemorySink(Pace pace, std::size_t capacity) : pace_(pace), capacity_(capacity) {}

  wire::IoResult writeSome(std::span<const std::byte> from) noexcept override {
    if (pace_.interrupt && (interrupted_ = !interrupted_)) return {0, EINTR};
    if (size_ == capacity_) return {0, EPIPE};
    std::size_t n = from.size();
    if (n > capacity_ - size_) n = capacity_ - size_;
    if (n > pace_.chunk) n = pace_.chunk;
    if (size_ + n <= sizeof g_output) std::memcpy(g_output + size_, from.data(), n);
    size_ += n;
    return {n, 0};
  }

  bool keptAll() const { return size_ <= sizeof g_output; }
  std::string_view kept() const { return {reinterpret_cast<const char*>(g_output), size_}; }

 private:
  Pace pace_;
  std::size_t capacity_;
  std::size_t size_ = 0;
  bool interrupted_ = false;
};

constexpr std::string_view kNames[] = {"kavren_kernel.test.a", "", "Π_Λ: Π² = Π",
                                       std::string_view("nul\0inside", 10)};
constexpr std::size_t kTableSize = sizeof kNames / sizeof kNames[0];

class FuzzTable final : public wire::ServedTable {
 public:
  std::size_t size() const noexcept override { return kTableSize; }
  std::string_view name(std::size_t index) const noexcept override {
    require(index < kTableSize);
    return kNames[index];
  }
  wire::WireOutcome run(std::size_t index) noexcept override {
    require(index < kTableSize);
    return {static_cast<std::uint8_t>(index & 7), static_cast<std::uint32_t>(index * 3)};
  }
};

std::uint32_t u32At(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) {
    value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  }
  return value;
}

// The replies: the version first, then only name lists and outcomes, each well-formed. A cut
// last message is allowed only when a write failed.
void checkReplies(std::string_view out, bool write_failed) {
  bool first = true;
  while (!out.empty()) {
    if (out.size() < wire::kHeaderSize) {
      require(write_failed);
      return;
    }
    const std::uint32_t tag = u32At(out, 0);
    const std::uint32_t length = u32At(out, 4);
    if (out.size() - wire::kHeaderSize < length) {
      require(write_failed);
      return;
    }
    const std::string_view body = out.substr(wire::kHeaderSize, length);
    if (first) {
      require(tag == static_cast<std::uint32_t>(wire::ReplyTag::Version));
      require(length == 4 && u32At(body, 0) == wire::kProtocolVersion);
    } else if (tag == static_cast<std::uint32_t>(wire::ReplyTag::NameList)) {
      require(length >= 4 && u32At(body, 0) == kTableSize);
      std::size_t at = 4;
      for (const std::string_view name : kNames) {
        require(body.size() - at >= 4 && u32At(body, at) == name.size());
        at += 4;
        require(body.substr(at, name.size()) == name);
        at += name.size();
      }
      require(at == body.size());
    } else {
      require(tag == static_cast<std::uint32_t>(wire::ReplyTag::CheckOutcome));
      require(length == wire::kOutcomeBodySize);
      const std::uint32_t index = u32At(body, 0);
      require(index < kTableSize);
      require(static_cast<std::uint8_t>(body[4]) == (index & 7));
      require(u32At(body, 5) == index * 3);
    }
    first = false;
    out.remove_prefix(wire::kHeaderSize + length);
  }
}

// Reads the stream request by request and holds each read to the bytes it may take.
void checkReader(const std::uint8_t* data, std::size_t size, Pace pace) {
  MemorySource source(data, size, pace);
  for (;;) {
    const std::size_t start = source.position();
    const wire::RequestRead read = wire::readRequest(source);
    const std::size_t taken = source.position() - start;
    switch (read.status) {
      case wire::ReadStatus::Request:
        require(taken == wire::kHeaderSize + read.body_length);
        require(read.body_length == wire::requestBodyLength(read.tag));
        if (read.tag == static_cast<std::uint32_t>(wire::RequestTag::RunCheck)) {
          require(read.run_index ==
                  (data[start + 8] | data[start + 9] << 8 | data[start + 10] << 16 |
                   static_cast<std::uint32_t>(data[start + 11]) << 24));
        }
        continue;
      case wire::ReadStatus::UnknownTag:
        require(wire::requestBodyLength(read.tag) < 0);
        require(taken == wire::kHeaderSize);
        return;
      case wire::ReadStatus::BodyTooLong:
      case wire::ReadStatus::BodyTooShort:
        require(taken == wire::kHeaderSize);
        return;
      case wire::ReadStatus::EndOfInput:
        require(taken == 0 && start == size);
        return;
      case wire::ReadStatus::TruncatedHeader:
        require(taken == read.bytes_read && taken > 0 && taken < wire::kHeaderSize);
        require(source.position() == size);
        return;
      case wire::ReadStatus::TruncatedBody:
        require(taken == wire::kHeaderSize + read.bytes_read);
        require(read.bytes_read < read.body_length && source.position() == size);
        return;
      case wire::ReadStatus::ReadFailed:
        require(false);  // the memory source fails with nothing but EINTR, which is retried
        return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Pace pace = paceOf(data[0]);
  const std::size_t capacity = data[1] == 0 ? SIZE_MAX : std::size_t{data[1]} * 3;
  data += 2;
  size -= 2;

  checkReader(data, size, pace);

  MemorySource source(data, size, pace);
  MemorySink sink(pace, capacity);
  FuzzTable table;
  const wire::ServeResult result = wire::serve(source, sink, table);

  require(result.table_size == kTableSize);
  if (result.end == wire::ServeEnd::BadRequest) {
    require(result.request.status != wire::ReadStatus::Request);
  }
  if (result.end == wire::ServeEnd::IndexOutsideTable) {
    require(result.request.run_index >= kTableSize);
  }
  require(result.end != wire::ServeEnd::NameListTooLong);
  if (sink.keptAll()) checkReplies(sink.kept(), result.end == wire::ServeEnd::WriteFailed);

  stderr_output::LineBuilder line;
  wire::describe(result, line);
  const std::string_view message = line.view();
  if (result.end == wire::ServeEnd::Exit) {
    require(message.empty());
  } else {
    require(message.starts_with("server: ") && message.ends_with('\n'));
    require(message.find('\n') == message.size() - 1);
  }
  return 0;
}
