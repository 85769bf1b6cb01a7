#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "wire/mwsp_protocol.h"

// A small application server for trying the gateway by hand, in tests and in
// benchmarks. It reads one RequestMessage per connection and answers with a
// header block and body chunks that echo the request, waiting for the
// gateway's acknowledgement after each of them.

namespace demo {

// Byte i of a synthetic body (--body-bytes) is kSyntheticPattern[i % 64].
inline constexpr char kSyntheticPattern[] =
    "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ.\n";
inline constexpr uint32_t kSyntheticPatternLength = 64;
// Chunk size of a synthetic body when neither --chunks nor --chunk-size is
// given, so that a large body never sits in memory whole.
inline constexpr uint64_t kSyntheticChunkSize = 65536;

// What the server answers and how it guards itself.
struct Options {
  uint16_t port = 0;
  // Split of the body: at most one of the two is non-zero.
  uint32_t chunks = 0;
  uint32_t chunkSize = 0;
  // A synthetic body of this many bytes instead of the echo.
  bool syntheticBody = false;
  uint64_t bodyBytes = 0;
  std::string status = "200 OK";
  std::vector<std::string> headers;
  // A pause before each body chunk after the first, as an application that
  // streams its answer makes.
  uint32_t pauseMs = 0;
  // Asked of the gateway with a FileRequest before the header block. With
  // a synthetic body the file's bytes are read and dropped, whatever their
  // number, and the header line "X-Demo-File: status=S size=N" tells what
  // came; otherwise they are kept for the echo, up to maxBodyBytes.
  std::string filePath;
  bool echoBody = false;
  bool once = false;
  bool forkPerConnection = false;
  // Serve with this many processes, each taking connections one at a time
  // from the shared listening socket (0: the first process alone).
  uint32_t workers = 0;
  // Wait this long after reading each request before answering it.
  uint32_t delayMs = 0;
  std::string pidFile;
  uint32_t ioTimeoutMs = 30000;
  // Limits on what the gateway may send.
  uint32_t maxBodyBytes = 256u << 20;
  uint32_t maxTextBytes = 1u << 20;
};

// Parses the command line (argv[0] is the program). False with a message in
// *error for an unknown option, a missing or malformed value or a
// contradiction.
bool ParseOptions(int argc, const char* const* argv, Options* out,
                  std::string* error);

// The bytes of one connection. Both calls block until done; false when the
// peer has gone or the time-out ran out.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual bool readExact(void* bytes, size_t count) = 0;
  virtual bool writeAll(const void* bytes, size_t count) = 0;
};

struct Request {
  uint32_t documentTime = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field of that name; empty when there is none.
  std::string field(const std::string& name) const;
};

// Builds messages in wire form.
class MessageWriter {
 public:
  explicit MessageWriter(int32_t kind);
  void addInt(uint32_t value);
  void addText(const char* bytes, size_t count);
  void addText(const std::string& text) { addText(text.data(), text.size()); }
  // The message with its end mark.
  const std::string& finish();

 private:
  std::string bytes_;
};

// Reads a message header; false unless it carries the magic, the protocol
// marker and `kind`.
bool ReadHeader(Connection& conn, int32_t kind, std::string* error);
// Reads one RequestMessage, refusing items beyond the limits of options.
bool ReadRequest(Connection& conn, const Options& options, Request* out,
                 std::string* error);
// The header block that the options ask for.
std::string BuildHeaderBlock(const Options& options);
// The echo of a request (and of the file the gateway sent, when asked).
std::string BuildEcho(const Request& request, const Options& options,
                      bool fileAsked, uint32_t fileStatus,
                      const std::string& fileData);

// One whole conversation: request, optional file request, header block,
// body chunks with their acknowledgements, end of response. False, with the
// reason in *error, when the gateway broke off or sent something wrong.
bool Converse(Connection& conn, const Options& options, std::string* error);

// Listens on 127.0.0.1, prints "listening on 127.0.0.1:PORT" on stdout and
// serves connections until stopped (SIGTERM, SIGINT) or, with --once, after
// one. Returns the process's exit status.
int RunServer(const Options& options);

}  // namespace demo
