#include "gateway/entry_point.h"

#include <cstring>

#include "gateway/cgi_io.h"
#include "gateway/error_state.h"
#include "gateway/failure_log.h"
#include "gateway/response_relay.h"

namespace {

constexpr const char kErrorContentType[] = "Content-type: text/html\r\n\r\n";

// The status lines of "nph-" mode, the content type and the built-in page;
// the failure goes to the event log with the page's detail.
void WriteErrorOutput(CgiIo& io, int code, MwspClient* client) {
  WriteNphErrorStatus(clientName, io);
  // No client handle: the page always comes from the built-in template.
  const char* page = GetErrorPage(nullptr, code);
  io.write(kErrorContentType, sizeof(kErrorContentType) - 1);
  io.write(page, std::strlen(page));
  LogRequestFailure(clientName, code, errorState.detail.cStr(),
                    client != nullptr ? &client->serverAttempts() : nullptr);
}

int FailRequest(CgiIo& io, int code, MwspClient* client,
                RequestRecord* request) {
  WriteErrorOutput(io, code, client);
  io.closeOutput();
  if (request != nullptr) FreeRequest(client, request);
  if (client != nullptr) DestroyClient(client);
  return code;
}

}  // namespace

void TakeClientName(const char* invocationPath, char (&out)[kClientNameSize]) {
  out[0] = '\0';
  if (invocationPath == nullptr) return;
  const char* name = std::strrchr(invocationPath, '/');
  name = name != nullptr ? name + 1 : invocationPath;
  size_t length = strnlen(name, kClientNameSize - 1);
  std::memcpy(out, name, length);
  out[length] = '\0';
}

int RunGateway(const char* invocationPath) {
  CgiIo& io = CurrentCgiIo();
  // Standard input and output carry bytes unchanged on POSIX: there is no
  // text mode to leave.
  TakeClientName(invocationPath, clientName);

  if (!GatewayInit(true, nullptr, clientName)) {
    WriteErrorOutput(io, 601, nullptr);
    io.flush();
    return 601;
  }
  MwspClient* client = CreateClient();
  if (client == nullptr) return FailRequest(io, 610, nullptr, nullptr);
  RequestRecord* request =
      CaptureRequest(client, invocationPath != nullptr ? invocationPath : "");
  if (request == nullptr) return FailRequest(io, 603, client, nullptr);
  if (!ConnectClient(client, request)) {
    return FailRequest(io, 602, client, request);
  }
  if (!SendClientRequest(client, request)) {
    return FailRequest(io, 604, client, request);
  }
  // The record is not needed while the answer is read.
  FreeRequest(client, request);
  if (!ProcessClientResponse(client, 0, RelayChunk, nullptr)) {
    return FailRequest(io, 605, client, nullptr);
  }
  io.closeOutput();
  // Destroying the client closes its socket before the process ends and
  // leaves nothing behind for a front end that serves further requests.
  DestroyClient(client);
  return 0;
}
