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
// could not read.
class ProbeClient : public SocCGIMwspClient {
 public:
  explicit ProbeClient(const std::string& clientName) {
    definitionName_.assign(clientName.c_str());
  }

  bool serveFileRequest(MwText& text, bool /*convertSeparators*/) override {
    if (!readText(&text) || !readEndMark()) return false;
    return sendStatus(kFileReply, 0);
  }
};

struct Conversation {
  ProbeResult* result;
  Clock::time_point sent;
};

bool OnAnswer(MwspClient* /*client*/, int32_t /*callerValue*/, int32_t kind,
              const char* bytes, uint32_t count, void* context) {
  Conversation* conversation = static_cast<Conversation*>(context);
  ProbeResult* result = conversation->result;
  switch (kind) {
    case kHeaderBlock:
      if (result->statusLine.empty()) {
        const std::string block(bytes, count);
        result->statusLine = block.substr(0, block.find_first_of("\r\n"));
        result->answerMs = MillisecondsSince(conversation->sent);
      }
      break;
    case kBodyChunk:
      result->bodyBytes += count;
      ++result->chunks;
      break;
    case kFileRequest:
      if (result->fileRequests.size() < ProbeResult::kKeptFileRequests) {
        result->fileRequests.emplace_back(bytes, count);
      } else {
        ++result->fileRequestsNotKept;
      }
      break;
    default:
      break;
  }
  return true;
}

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

}  // namespace

ProbeResult ProbeServer(const std::string& host, const std::string& port,
                        ProbeMode mode, const std::string& clientName,
                        uint32_t ioTimeoutMs) {
  ProbeResult result;
  ProbeClient client(clientName);
  client.setIoTimeout(ioTimeoutMs);
  const Clock::time_point start = Clock::now();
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
  Conversation conversation{&result, Clock::now()};
  const bool sent = client.sendRequest(request);
  client.destroyRequest(request);
  if (!sent) {
    result.error = "sending the request failed: " +
                   SocketFailure(client, "the connection broke");
  } else if (!client.processResponse(OnAnswer, 0, &conversation, false)) {
    result.error = "the answer broke off: " +
                   SocketFailure(client, "a broken or cut message");
  } else {
    result.answered = true;
  }
  result.totalMs = MillisecondsSince(start);
  return result;
}

}  // namespace check
