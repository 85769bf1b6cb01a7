// The answer conversation: MwspClient::processResponse reads whatever an
// application server may send, handed out by a fake transport in pieces of
// random size, relays it through the front end's RelayChunk, and answers
// file requests from a scratch directory. Checked: no memory error, the
// handler's contract, and that everything the gateway writes back is a
// well-formed acknowledgement or file reply, a file reply carrying the
// bytes of the file asked for.
//
// Input: a flags byte (bit 0 convert separators, bit 1 "nph-" mode,
// bits 2-3 the piece sizes, bit 4 end in an error rather than a close),
// four bytes of seed for the piece sizes, then the server's bytes.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "client/mwsp_client.h"
#include "fuzz_support.h"
#include "gateway/cgi_io.h"
#include "gateway/front_end.h"
#include "gateway/response_relay.h"
#include "log/event_log.h"

namespace {

uint32_t BigEndian(uint32_t value) { return __builtin_bswap32(value); }

// Standard output as the relay sees it; the bytes go nowhere.
class DiscardingCgiIo : public CgiIo {
 public:
  const char* getEnv(const char*) override { return nullptr; }
  long read(char*, uint32_t) override { return 0; }
  void write(const char* bytes, size_t n) override {
    FUZZ_CHECK(n == 0 || bytes != nullptr);
    written += n;
  }
  void flush() override {}
  void closeOutput() override {}
  size_t written = 0;
};

// Reads the gateway's messages from what it wrote, from *pos on. Each must
// be complete: an acknowledgement (kind 4 or 6, status 1) or a file reply
// (kind 3, status 0, or status 1 with the bytes). Returns the bytes of the
// last file reply with status 1 through *reply, and whether there was one.
bool ReadGatewayMessages(const std::string& out, size_t* pos,
                         std::string* reply) {
  bool replied = false;
  auto takeInt = [&out, pos]() {
    FUZZ_CHECK(out.size() - *pos >= 4);
    uint32_t wire;
    std::memcpy(&wire, out.data() + *pos, 4);
    *pos += 4;
    return BigEndian(wire);
  };
  while (*pos < out.size()) {
    FUZZ_CHECK(out.compare(*pos, 4, "MWSP") == 0);
    *pos += 4;
    FUZZ_CHECK(takeInt() == kProtocolWord);
    const uint32_t kind = takeInt();
    const uint32_t status = takeInt();
    if (kind == kFileReply) {
      FUZZ_CHECK(status == 0 || status == 1);
      if (status == 1) {
        const uint32_t n = takeInt();
        FUZZ_CHECK(n > 0 && out.size() - *pos >= n);
        reply->assign(out, *pos, n);
        *pos += n;
        replied = true;
      }
    } else {
      FUZZ_CHECK(kind == kBodyChunk || kind == kHeaderBlock);
      FUZZ_CHECK(status == 1);
    }
    FUZZ_CHECK(out.compare(*pos, 4, "END!") == 0);
    *pos += 4;
  }
  return replied;
}

class FuzzClient : public MwspClient {
 public:
  FuzzClient(std::string serverBytes, uint8_t flags, uint32_t seed)
      : in_(std::move(serverBytes)), flags_(flags), seed_(seed) {}

  uint32_t setIoTimeout(uint32_t ms) override {
    const uint32_t previous = timeoutMs_;
    timeoutMs_ = ms;
    return previous;
  }
  bool connectServer(const char*, const char*) override { return false; }

  std::string out;
  size_t checked = 0;

 protected:
  int rawRead(char* bytes, uint32_t maxCount) override {
    FUZZ_CHECK(maxCount > 0);
    if (pos_ >= in_.size()) return (flags_ & 0x10) != 0 ? -1 : 0;
    static constexpr uint32_t kLargestPiece[] = {1, 8, 64, 1u << 30};
    seed_ = seed_ * 1103515245u + 12345u;
    const uint32_t largest = kLargestPiece[(flags_ >> 2) & 3];
    uint32_t n = 1 + (seed_ >> 8) % std::min(largest, maxCount);
    if (n > in_.size() - pos_) n = static_cast<uint32_t>(in_.size() - pos_);
    std::memcpy(bytes, in_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  int rawWrite(const char* bytes, uint32_t count) override {
    FUZZ_CHECK(bytes != nullptr && count > 0);
    out.append(bytes, count);
    return static_cast<int>(count);
  }
  uint32_t hostToWire(uint32_t value) override { return BigEndian(value); }
  uint32_t wireToHost(uint32_t value) override { return BigEndian(value); }

 private:
  std::string in_;
  size_t pos_ = 0;
  uint8_t flags_;
  uint32_t seed_;
  uint32_t timeoutMs_ = 0;
};

struct Observed {
  int calls = 0;
  int32_t lastKind = 0;
};

// Checks each piece, then hands it to the relay as the gateway does.
bool CheckingHandler(MwspClient* client, int32_t callerValue, int32_t kind,
                     const char* bytes, uint32_t count, void* context) {
  Observed* seen = static_cast<Observed*>(context);
  FUZZ_CHECK(seen->lastKind != kEndOfResponse);
  FUZZ_CHECK(callerValue == 17);
  FUZZ_CHECK(bytes != nullptr);
  FUZZ_CHECK(count == 0 || bytes[count] == '\0');
  ++seen->calls;
  seen->lastKind = kind;

  // What the gateway wrote since the last piece is complete; a file reply
  // among it answers this piece's path with that file's bytes.
  FuzzClient* fuzzClient = static_cast<FuzzClient*>(client);
  std::string reply;
  const bool replied =
      ReadGatewayMessages(fuzzClient->out, &fuzzClient->checked, &reply);
  if (replied) {
    FUZZ_CHECK(kind == kFileRequest);
  }
  // Files outside the scratch directory (under /sys, say) may change
  // between two reads; only the scratch files are compared.
  if (replied && bytes[0] != '/') {
    std::ifstream file(bytes, std::ios::binary);
    const std::string contents((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    FUZZ_CHECK(contents == reply);
  }
  return RelayChunk(client, callerValue, kind, bytes, count, nullptr);
}

void IgnoreLog(const LogNotice&, void*) {}

// The directory the run started in; the fuzzer keeps its own files there.
std::string* startDirectory = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetLogNoticeSink(IgnoreLog, nullptr);
  const std::string& dir = fuzz::ScratchDirectory();
  fuzz::WriteFile(dir + "/page.html", "<html>page</html>\n");
  fuzz::WriteFile(dir + "/bin", std::string("\0\1\2\377END!MWSP", 12));
  fuzz::WriteFile(dir + "/empty", "");
  fuzz::WriteFile(dir + "/large", std::string(9000, 'L'));
  char* cwd = getcwd(nullptr, 0);
  if (cwd == nullptr) fuzz::Fail("no current directory");
  startDirectory = new std::string(cwd);
  free(cwd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t flags = input.Byte();
  const uint32_t seed = input.Int();
  FuzzClient client(input.Rest(), flags, seed);
  DiscardingCgiIo io;
  CgiIo* previous = SetCurrentCgiIo(&io);
  std::strcpy(clientName, (flags & 2) != 0 ? "nph-fuzz" : "fuzz");

  // File requests name paths relative to the scratch directory; between
  // inputs the fuzzer works in the directory it was started in.
  if (chdir(fuzz::ScratchDirectory().c_str()) != 0) {
    fuzz::Fail("cannot enter the scratch directory");
  }
  Observed seen;
  const bool ok =
      client.processResponse(CheckingHandler, 17, &seen, (flags & 1) != 0);
  if (ok) FUZZ_CHECK(seen.lastKind == kEndOfResponse);
  // A conversation that ended cleanly wrote nothing half-way: the reading
  // checks that; whether a file went out does not matter here.
  std::string reply;
  (void)ReadGatewayMessages(client.out, &client.checked, &reply);
  SetCurrentCgiIo(previous);
  if (chdir(startDirectory->c_str()) != 0) fuzz::Fail("cannot go back");
  return 0;
}
