#include <chrono>
#include <string>

#include "check.h"
#include "client/soc_cgi_mwsp_client.h"
#include "client/socket.h"
#include "wire/mwsp_protocol.h"

namespace check {
namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start)
      .count();
}

// The gateway's client, for one conversation started by a person rather
// than a browser: it names itself as the client it checks and answers
// every file request with "not available", since whoever runs the check
// (root, perhaps) must not hand the server files the web server's user
// could not read. Every wait ends by the probe's deadline, and of what the
// server says it keeps only the first bytes.
class ProbeClient : public SocCGIMwspClient {
 public:
  ProbeClient(const std::string& clientName, uint32_t ioTimeoutMs,
              Clock::time_point deadline)
      : ioTimeoutMs_(ioTimeoutMs != 0 ? ioTimeoutMs
                                      : Socket::kDefaultTimeoutMs),
        deadline_(deadline) {
    definitionName_.assign(clientName.c_str());
    setIoTimeout(ioTimeoutMs_);
  }

  // True once the deadline has come: a transfer that failed then was cut
  // short, or refused, by it.
  bool pastDeadline() const { return Clock::now() >= deadline_; }

  // Reads the answer as the gateway does (acknowledging header blocks and
  // body chunks, refusing file requests) into result. False at the first
  // broken message.
  bool readAnswer(ProbeResult* result, Clock::time_point sent) {
    for (;;) {
      uint32_t kind = 0;
      uint32_t marker = 0;
      if (!readHeader(&kind, &marker) || marker != kProtocolWord) {
        return false;
      }
      switch (kind) {
        case kFileRequest: {
          std::string path;
          uint64_t length = 0;
          if (!readKept(&path, ProbeResult::kKeptPathBytes, &length) ||
              !readEndMark()) {
            return false;
          }
          if (result->fileRequests.size() < ProbeResult::kKeptFileRequests) {
            result->fileRequests.push_back(std::move(path));
          } else {
            ++result->fileRequestsNotKept;
          }
          if (!sendStatus(kFileReply, 0)) return false;
          break;
        }
        case kHeaderBlock:
        case kBodyChunk: {
          const bool header = kind == kHeaderBlock;
          std::string kept;
          uint64_t length = 0;
          const size_t room =
              header ? ProbeResult::kKeptHeaderBytes - result->header.size()
                     : 0;
          if (!readKept(&kept, room, &length) || !readEndMark()) return false;
          // Sent even when it cannot be: a broken connection fails the next
          // read, as in the gateway.
          (void)sendStatus(kind, 1);
          if (header) {
            if (result->headerBytes == 0) {
              result->answerMs = MillisecondsSince(sent);
              result->statusLine = kept.substr(0, kept.find_first_of("\r\n"));
            }
            result->header += kept;
            result->headerBytes += length;
          } else {
            result->bodyBytes += length;
            ++result->chunks;
          }
          break;
        }
        case kEndOfResponse:
          return readEndMark();
        default:
          break;  // an unknown kind is taken as a header alone
      }
    }
  }

 protected:
  int rawRead(char* bytes, uint32_t maxCount) override {
    if (!waitAllowed()) return -1;
    return SocCGIMwspClient::rawRead(bytes, maxCount);
  }
  int rawWrite(const char* bytes, uint32_t count) override {
    if (!waitAllowed()) return -1;
    return SocCGIMwspClient::rawWrite(bytes, count);
  }

 private:
  // Reads a text of the server's: its first bytes, up to room, into kept,
  // the rest through a small buffer, counted in *length. A text longer than
  // the gateway would take ends the conversation, as there.
  bool readKept(std::string* kept, size_t room, uint64_t* length) {
    uint32_t count = 0;
    if (!readInt(&count) || count > Drip::kMaxTextLength) return false;
    *length = count;
    const uint32_t keep = count < room ? count : static_cast<uint32_t>(room);
    kept->resize(keep);
    if (keep > 0 && !read(kept->data(), keep)) return false;
    char skipped[16384];
    for (uint32_t left = count - keep; left > 0;) {
      const uint32_t piece = left < sizeof skipped ? left : sizeof skipped;
      if (!read(skipped, piece)) return false;
      left -= piece;
    }
    return true;
  }

  // Before a transfer: its wait may last the client's time-out, or what is
  // left before the deadline when that is shorter. False when nothing is.
  bool waitAllowed() {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now())
            .count();
    if (left <= 0) return false;
    setIoTimeout(left < ioTimeoutMs_ ? static_cast<uint32_t>(left)
                                     : ioTimeoutMs_);
    return true;
  }

  uint32_t ioTimeoutMs_;
  Clock::time_point deadline_;
};

// A request as a browser's GET of the client's script would bring it.
void FillRequest(RequestRecord* request, const std::string& clientName) {
  struct Field {
    int index;
    std::string value;
  };
  const Field fields[] = {
      {RequestRecord::kRequestMethod, "GET"},
      {RequestRecord::kScriptName, "/cgi-bin/" + clientName},
      {RequestRecord::kServerName, "localhost"},
      {RequestRecord::kServerPort, "80"},
      {RequestRecord::kRemoteAddr, "127.0.0.1"},
      {RequestRecord::kHttpUserAgent, "mwcgi-check"},
      {RequestRecord::kContentLength, "0"},
  };
  for (const Field& field : fields) {
    request->RequestFieldAt(field.index)->SetValue(field.value.c_str());
  }
}

std::string SocketFailure(ProbeClient& client, const char* otherwise) {
  const int error = client.socket().lastError();
  return error != 0 ? socketErrorText(error) : otherwise;
}

std::string Seconds(uint32_t ms) {
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    // Appended piece by piece: GCC 12 at -O3 takes "." + string for an
    // overlapping copy (-Wrestrict).
    text += '.';
    text += std::to_string(1000 + ms % 1000).substr(1);
  }
  return text + " s";
}

}  // namespace

ProbeResult ProbeServer(const std::string& host, const std::string& port,
                        ProbeMode mode, const std::string& clientName,
                        uint32_t ioTimeoutMs, uint32_t timeoutMs) {
  ProbeResult result;
  const Clock::time_point start = Clock::now();
  ProbeClient client(clientName, ioTimeoutMs,
                     start + std::chrono::milliseconds(timeoutMs));
  result.connected = client.connectServer(host.c_str(), port.c_str());
  result.connectMs = MillisecondsSince(start);
  if (!result.connected) {
    const ServerAttempts& tried = client.serverAttempts();
    result.error =
        tried.kept.empty() ? "not connected" : tried.kept.back().cause;
    return result;
  }
  if (mode != ProbeMode::kRequest) return result;

  RequestRecord* request = client.createRequest();
  if (request == nullptr) {
    result.error = "no memory for a request";
    return result;
  }
  FillRequest(request, clientName);
  const Clock::time_point sent = Clock::now();
  const bool delivered = client.sendRequest(request);
  client.destroyRequest(request);
  const bool whole = delivered && client.readAnswer(&result, sent);
  result.totalMs = MillisecondsSince(start);
  if (whole) {
    result.answered = true;
  } else if (client.pastDeadline()) {
    result.error = std::string(delivered ? "no whole answer"
                                         : "the request could not be sent") +
                   " within the probe's time limit of " + Seconds(timeoutMs) +
                   " (--probe-timeout)";
  } else if (!delivered) {
    result.error = "sending the request failed: " +
                   SocketFailure(client, "the connection broke");
  } else {
    result.error = "the answer broke off: " +
                   SocketFailure(client, "a broken or cut message");
  }
  return result;
}

}  // namespace check
