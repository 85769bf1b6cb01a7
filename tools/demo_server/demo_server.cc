/*
 * Implements a test server that speaks the MWSP message framing with the gateway. Each message is
 * the four-byte magic, the protocol word and a kind as big-endian 32-bit numbers, then its fields,
 * then the end mark. Converse runs one conversation in fixed order: read the request, sleep if
 * asked, optionally ask for a file and read the reply, send a header block and await its
 * acknowledgement, send the body chunk by chunk with each chunk acknowledged, then send the end of
 * response. The body is either an echo of the request or a synthetic pattern. Every failure
 * returns false with a description in *error.
 */
#include "demo_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "wire/number_text.h"

namespace demo {
namespace {

// A chunk of the answer travels as one text, whose length is a 32-bit count;
// the gateway holds a whole chunk in memory, so keep chunks well below that.
constexpr uint64_t kMaxChunkBytes = 256u << 20;

// Most significant byte first: 0x01020304 is written as 01 02 03 04.
void PutU32(std::string* out, uint32_t value) {
  const char bytes[4] = {
      static_cast<char>(value >> 24), static_cast<char>(value >> 16),
      static_cast<char>(value >> 8), static_cast<char>(value)};
  out->append(bytes, 4);
}

// The inverse of PutU32, assembling a big-endian value from four bytes.
bool ReadU32(Connection& conn, uint32_t* out) {
  unsigned char bytes[4];
  if (!conn.readExact(bytes, 4)) return false;
  *out = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
         (uint32_t{bytes[2]} << 8) | uint32_t{bytes[3]};
  return true;
}

// Reads a count and that many bytes, refusing counts above `limit`.
bool ReadCounted(Connection& conn, uint32_t limit, std::string* out,
                 const char* what, std::string* error) {
  uint32_t count = 0;
  if (!ReadU32(conn, &count)) {
    *error = std::string("connection lost reading the length of ") + what;
    return false;
  }
  // The limit is checked before the resize, so a huge announced count is refused before any
  // allocation.
  if (count > limit) {
    *error = std::string(what) + " of " + std::to_string(count) +
             " bytes is over the limit of " + std::to_string(limit);
    return false;
  }
  out->resize(count);
  if (count > 0 && !conn.readExact(out->data(), count)) {
    *error = std::string("connection lost reading ") + what;
    return false;
  }
  return true;
}

// Reads a count and that many bytes, keeping none of them: a file of any
// size a reply can carry passes through a small buffer.
bool SkipCounted(Connection& conn, uint32_t* count, const char* what,
                 std::string* error) {
  if (!ReadU32(conn, count)) {
    *error = std::string("connection lost reading the length of ") + what;
    return false;
  }
  // A 64 KiB buffer on the stack. The file's bytes are read and dropped, and only their count
  // reaches the caller.
  char piece[65536];
  for (uint32_t left = *count; left > 0;) {
    const uint32_t n = std::min<uint32_t>(left, sizeof piece);
    if (!conn.readExact(piece, n)) {
      *error = std::string("connection lost reading ") + what;
      return false;
    }
    left -= n;
  }
  return true;
}

bool ReadEndMark(Connection& conn, std::string* error) {
  char mark[4];
  if (!conn.readExact(mark, 4)) {
    *error = "connection lost reading the end mark";
    return false;
  }
  // The end mark is compared as four raw bytes, not as a string.
  if (std::memcmp(mark, kMessageEndMark, 4) != 0) {
    *error = "the message does not end with END!";
    return false;
  }
  return true;
}

// Reads the gateway's acknowledgement of a header block or a body chunk.
bool ReadAcknowledgement(Connection& conn, int32_t kind, std::string* error) {
  if (!ReadHeader(conn, kind, error)) return false;
  uint32_t status = 0;
  if (!ReadU32(conn, &status)) {
    *error = "connection lost reading an acknowledgement";
    return false;
  }
  // The gateway acknowledges with status 1; any other value ends the conversation.
  if (status != 1) {
    *error = "acknowledgement with status " + std::to_string(status);
    return false;
  }
  return ReadEndMark(conn, error);
}

bool Send(Connection& conn, const std::string& message, std::string* error) {
  if (conn.writeAll(message.data(), message.size())) return true;
  *error = "connection lost while sending";
  return false;
}

// The body to send, produced piece by piece.
class BodySource {
 public:
  BodySource(const Options& options, const std::string* echo)
      : synthetic_(options.syntheticBody), echo_(echo) {
    // The echo's size is fixed here, so the echo string must be complete before construction and
    // must outlive the source.
    total_ = synthetic_ ? options.bodyBytes : echo->size();
  }
  uint64_t total() const { return total_; }
  void piece(uint64_t offset, uint64_t count, std::string* out) const {
    if (!synthetic_) {
      // Copies count bytes of the echo starting at offset.
      out->assign(*echo_, offset, count);
      return;
    }
    out->resize(count);
    for (uint64_t i = 0; i < count; ++i) {
      (*out)[i] = kSyntheticPattern[(offset + i) % kSyntheticPatternLength];
    }
  }

 private:
  bool synthetic_;
  const std::string* echo_;
  uint64_t total_;
};

bool SendBody(Connection& conn, const Options& options, const BodySource& body,
              std::string* error) {
  const uint64_t total = body.total();
  uint64_t size = total;
  uint64_t count = 1;
  // With --chunks, the chunk size is the ceiling of total divided by count: 10 bytes in 3 chunks
  // gives size 4 and pieces of 4, 4 and 2.
  if (options.chunks > 0) {
    count = options.chunks;
    size = (total + count - 1) / count;
  } else {
    if (options.chunkSize > 0) {
      size = options.chunkSize;
    } else if (options.syntheticBody) {
      size = kSyntheticChunkSize;
    }
    // 10 bytes at size 4 gives 3 chunks. An empty body keeps count at 1, so one empty chunk is
    // still sent. An echo without --chunk-size goes out as a single chunk of its whole size.
    if (size > 0 && total > 0) count = (total + size - 1) / size;
  }
  std::string piece;
  for (uint64_t i = 0; i < count; ++i) {
    // When chunks outnumber the bytes, offsets are clamped to total. For example, 2 bytes in 5
    // chunks gives size 1, and the last three chunks go out empty.
    const uint64_t offset = i * size < total ? i * size : total;
    const uint64_t length = total - offset < size ? total - offset : size;
    // The pause falls between chunks, never before the first one.
    if (i > 0 && options.pauseMs > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(options.pauseMs));
    }
    body.piece(offset, length, &piece);
    MessageWriter chunk(kBodyChunk);
    chunk.addText(piece);
    if (!Send(conn, chunk.finish(), error)) return false;
    // Each chunk must be acknowledged before the next is sent, which paces the body to the
    // gateway.
    if (!ReadAcknowledgement(conn, kBodyChunk, error)) return false;
  }
  return true;
}

}  // namespace

// Linear search returning the first field with this name, or an empty string when there is none.
std::string Request::field(const std::string& name) const {
  for (const auto& f : fields) {
    if (f.first == name) return f.second;
  }
  return std::string();
}

// Every message starts with the magic, the protocol word and the kind, so the callers add only the
// fields.
MessageWriter::MessageWriter(int32_t kind) {
  bytes_.append(kMessageMagic, 4);
  PutU32(&bytes_, kProtocolWord);
  PutU32(&bytes_, static_cast<uint32_t>(kind));
}

void MessageWriter::addInt(uint32_t value) { PutU32(&bytes_, value); }

// The count is written as 32 bits. Chunk sizes are kept below kMaxChunkBytes, so body texts fit.
void MessageWriter::addText(const char* bytes, size_t count) {
  PutU32(&bytes_, static_cast<uint32_t>(count));
  bytes_.append(bytes, count);
}

// The end mark is appended on every call, so finish must be called only once per message.
const std::string& MessageWriter::finish() {
  bytes_.append(kMessageEndMark, 4);
  return bytes_;
}

bool ReadHeader(Connection& conn, int32_t kind, std::string* error) {
  char magic[4];
  uint32_t marker = 0;
  uint32_t got = 0;
  if (!conn.readExact(magic, 4) || !ReadU32(conn, &marker) ||
      !ReadU32(conn, &got)) {
    *error = "connection lost reading a message header";
    return false;
  }
  if (std::memcmp(magic, kMessageMagic, 4) != 0) {
    *error = "a message header without the MWSP magic";
    return false;
  }
  if (marker != kProtocolWord) {
    *error = "a message header with the marker " + std::to_string(marker);
    return false;
  }
  // The kind is compared as unsigned, matching how MessageWriter writes it.
  if (got != static_cast<uint32_t>(kind)) {
    *error = "expected message kind " + std::to_string(kind) + ", got " +
             std::to_string(got);
    return false;
  }
  return true;
}

bool ReadRequest(Connection& conn, const Options& options, Request* out,
                 std::string* error) {
  if (!ReadHeader(conn, kRequestMessage, error)) return false;
  // The document time comes before the body, and the fields follow the body, in this fixed order.
  if (!ReadU32(conn, &out->documentTime)) {
    *error = "connection lost reading the document time";
    return false;
  }
  if (!ReadCounted(conn, options.maxBodyBytes, &out->body, "the body", error)) {
    return false;
  }
  out->fields.clear();
  // The request carries a fixed number of name and value pairs, kRequestFieldCount, each limited
  // by maxTextBytes.
  for (int i = 0; i < kRequestFieldCount; ++i) {
    std::string name;
    std::string value;
    if (!ReadCounted(conn, options.maxTextBytes, &name, "a field name",
                     error) ||
        !ReadCounted(conn, options.maxTextBytes, &value, "a field value",
                     error)) {
      return false;
    }
    out->fields.emplace_back(std::move(name), std::move(value));
  }
  return ReadEndMark(conn, error);
}

std::string BuildHeaderBlock(const Options& options) {
  std::string block = "HTTP/1.0 " + options.status + "\r\n";
  block += "Content-Type: text/plain\r\n";
  for (const std::string& header : options.headers) block += header + "\r\n";
  // The blank line closes the header block. Converse relies on it when it inserts a line just
  // before the final two bytes.
  block += "\r\n";
  return block;
}

std::string BuildEcho(const Request& request, const Options& options,
                      bool fileAsked, uint32_t fileStatus,
                      const std::string& fileData) {
  std::string echo;
  echo += "method: " + request.field("REQUEST_METHOD") + "\n";
  echo += "query: " + request.field("QUERY_STRING") + "\n";
  echo += "document-time: " + std::to_string(request.documentTime) + "\n";
  echo += "body-size: " + std::to_string(request.body.size()) + "\n";
  for (const auto& f : request.fields) {
    echo += f.first + "=" + f.second + "\n";
  }
  if (fileAsked) {
    echo += "file: " + options.filePath +
            " status=" + std::to_string(fileStatus) +
            " size=" + std::to_string(fileData.size()) + "\n";
    // The file's contents are echoed only when the reply's status is 1.
    if (fileStatus == 1) echo += "file-data: " + fileData + "\n";
  }
  if (options.echoBody) echo += "body: " + request.body + "\n";
  return echo;
}

bool Converse(Connection& conn, const Options& options, std::string* error) {
  Request request;
  if (!ReadRequest(conn, options, &request, error)) return false;
  if (options.delayMs > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(options.delayMs));
  }

  // An empty path means no file request, and ParseOptions refuses an empty --file.
  const bool fileAsked = !options.filePath.empty();
  uint32_t fileStatus = 0;
  std::string fileData;
  uint32_t skipped = 0;
  if (fileAsked) {
    MessageWriter ask(kFileRequest);
    ask.addText(options.filePath);
    if (!Send(conn, ask.finish(), error)) return false;
    if (!ReadHeader(conn, kFileReply, error)) return false;
    if (!ReadU32(conn, &fileStatus)) {
      *error = "connection lost reading the file reply";
      return false;
    }
    // A synthetic body does not echo the file: its bytes are only read.
    if (fileStatus == 1 &&
        !(options.syntheticBody ? SkipCounted(conn, &skipped, "the file", error)
                                : ReadCounted(conn, options.maxBodyBytes,
                                              &fileData, "the file", error))) {
      return false;
    }
    if (!ReadEndMark(conn, error)) return false;
  }

  MessageWriter header(kHeaderBlock);
  std::string block = BuildHeaderBlock(options);
  // The line is inserted before the final CRLF, so it lands among the header lines rather than
  // after the blank line.
  if (fileAsked && options.syntheticBody) {
    // No echo tells what the file reply held: a header line does.
    block.insert(block.size() - 2,
                 "X-Demo-File: status=" + std::to_string(fileStatus) +
                     " size=" + std::to_string(skipped) + "\r\n");
  }
  header.addText(block);
  if (!Send(conn, header.finish(), error)) return false;
  if (!ReadAcknowledgement(conn, kHeaderBlock, error)) return false;

  std::string echo;
  if (!options.syntheticBody) {
    echo = BuildEcho(request, options, fileAsked, fileStatus, fileData);
  }
  // BodySource keeps a pointer to echo, which lives until SendBody returns. With a synthetic body,
  // echo stays empty and unused.
  if (!SendBody(conn, options, BodySource(options, &echo), error)) {
    return false;
  }

  MessageWriter end(kEndOfResponse);
  return Send(conn, end.finish(), error);
}

bool ParseOptions(int argc, const char* const* argv, Options* out,
                  std::string* error) {
  Options options;
  bool haveChunks = false;
  bool haveChunkSize = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Takes the next word as the value and moves i past it, so the loop does not read it again as
    // an option.
    auto value = [&](const char** v) {
      if (i + 1 >= argc) {
        *error = arg + " needs a value";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    auto number = [&](uint64_t min, uint64_t max, uint64_t* n) {
      const char* v = nullptr;
      if (!value(&v)) return false;
      // ReadWholeNumber enforces the maximum. The minimum is checked here, and a number below it
      // gives the same message.
      if (ReadWholeNumber(v, 10, max, n) != WholeNumber::kRead || *n < min) {
        *error = arg + " wants a number from " + std::to_string(min) + " to " +
                 std::to_string(max) + ", not \"" + v + "\"";
        return false;
      }
      return true;
    };
    const char* v = nullptr;
    uint64_t n = 0;
    if (arg == "--port") {
      if (!number(0, 65535, &n)) return false;
      options.port = static_cast<uint16_t>(n);
    } else if (arg == "--chunks") {
      if (!number(1, 1u << 20, &n)) return false;
      options.chunks = static_cast<uint32_t>(n);
      haveChunks = true;
    } else if (arg == "--chunk-size") {
      if (!number(1, kMaxChunkBytes, &n)) return false;
      options.chunkSize = static_cast<uint32_t>(n);
      haveChunkSize = true;
    } else if (arg == "--body-bytes") {
      // Capping at half of UINT64_MAX keeps bodyBytes + chunks - 1 in the check below from
      // overflowing, since chunks is at most 2^20.
      if (!number(0, UINT64_MAX / 2, &n)) return false;
      options.syntheticBody = true;
      options.bodyBytes = n;
    } else if (arg == "--status") {
      if (!value(&v)) return false;
      options.status = v;
    } else if (arg == "--header") {
      if (!value(&v)) return false;
      options.headers.emplace_back(v);
    } else if (arg == "--file") {
      if (!value(&v)) return false;
      options.filePath = v;
      if (options.filePath.empty()) {
        *error = "--file needs a path";
        return false;
      }
    } else if (arg == "--pid-file") {
      if (!value(&v)) return false;
      options.pidFile = v;
    } else if (arg == "--pause-ms") {
      if (!number(0, 86400000, &n)) return false;
      options.pauseMs = static_cast<uint32_t>(n);
    } else if (arg == "--io-timeout-ms") {
      if (!number(1, 86400000, &n)) return false;
      options.ioTimeoutMs = static_cast<uint32_t>(n);
    } else if (arg == "--echo-body") {
      options.echoBody = true;
    } else if (arg == "--once") {
      options.once = true;
    } else if (arg == "--fork") {
      options.forkPerConnection = true;
    } else if (arg == "--workers") {
      if (!number(1, 256, &n)) return false;
      options.workers = static_cast<uint32_t>(n);
    } else if (arg == "--delay-ms") {
      if (!number(0, 600000, &n)) return false;
      options.delayMs = static_cast<uint32_t>(n);
    } else {
      *error = "unknown option " + arg;
      return false;
    }
  }
  if (haveChunks && haveChunkSize) {
    *error = "--chunks and --chunk-size exclude each other";
    return false;
  }
  // The same ceiling division SendBody uses, so every synthetic chunk stays within kMaxChunkBytes.
  if (options.syntheticBody && haveChunks &&
      (options.bodyBytes + options.chunks - 1) / options.chunks >
          kMaxChunkBytes) {
    *error = "--body-bytes split into --chunks gives chunks over " +
             std::to_string(kMaxChunkBytes) + " bytes";
    return false;
  }
  // workers counts as set only when above 0, its default being left as Options has it.
  if (options.workers > 0 && (options.forkPerConnection || options.once)) {
    *error = "--workers excludes --fork and --once";
    return false;
  }
  if (options.syntheticBody && options.echoBody) {
    *error = "--echo-body has no effect with --body-bytes";
    return false;
  }
  *out = std::move(options);
  return true;
}

}  // namespace demo
