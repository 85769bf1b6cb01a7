#include "gateway/entry_point.h"

#include <cstring>
#include <new>

#include "gateway/cgi_io.h"
#include "gateway/error_state.h"
#include "gateway/failure_log.h"
#include "gateway/request_capture.h"
#include "gateway/response_relay.h"
#include "runtime/t_ex_error.h"

namespace {

constexpr const char kErrorContentType[] = "Content-type: text/html\r\n\r\n";

RequestObserver gObserver = nullptr;

void TellObserver(int code, const MwspClient* client) {
  if (gObserver == nullptr) return;
  gObserver(code, client != nullptr ? &client->serverAttempts() : nullptr);
}

// The status lines of "nph-" mode, the content type and the page; the
// failure goes to the event log with the page's detail. A front end that
// serves many requests passes its client, so that a page file named by
// ERROR_HTML is honoured; the CGI program keeps the built-in page.
void WriteErrorOutput(CgiIo& io, int code, MwspClient* client) {
  WriteNphErrorStatus(clientName, io);
  const char* page = GetErrorPage(singleRequest != 0 ? nullptr : client, code);
  io.write(kErrorContentType, sizeof(kErrorContentType) - 1);
  io.write(page, std::strlen(page));
  LogRequestFailure(clientName, code, errorState.detail.cStr(),
                    client != nullptr ? &client->serverAttempts() : nullptr);
}

// The one failure path of a request: error output, then everything the
// request held is given back.
int FailRequest(CgiIo& io, int code, MwspClient* client,
                RequestRecord* request) {
  WriteErrorOutput(io, code, client);
  TellObserver(code, client);
  // The start-up failure only flushes: there is nothing else to close.
  if (code == 601) {
    io.flush();
  } else {
    io.closeOutput();
  }
  if (request != nullptr) FreeRequest(client, request);
  if (client != nullptr) DestroyClient(client);
  return code;
}

// The steps after start-up; `step` follows the code of the step under way
// so that an allocation failure thrown from inside a step fails that step.
int ServeSteps(CgiIo& io, const char* commandLine, int* step,
               MwspClient** client, RequestRecord** request) {
  *step = 610;
  *client = CreateClient();
  if (*client == nullptr) return FailRequest(io, 610, nullptr, nullptr);
  *step = 603;
  *request = CaptureRequest(*client, commandLine);
  if (*request == nullptr) return FailRequest(io, 603, *client, nullptr);
  *step = 602;
  if (!ConnectClient(*client, *request)) {
    return FailRequest(io, 602, *client, *request);
  }
  *step = 604;
  if (!SendClientRequest(*client, *request)) {
    return FailRequest(io, 604, *client, *request);
  }
  // The record is not needed while the answer is read.
  FreeRequest(*client, *request);
  *request = nullptr;
  *step = 605;
  if (!ProcessClientResponse(*client, 0, RelayChunk, nullptr)) {
    return FailRequest(io, 605, *client, nullptr);
  }
  io.closeOutput();
  TellObserver(0, *client);
  // Destroying the client closes its socket before the process ends and
  // leaves nothing behind for a front end that serves further requests.
  DestroyClient(*client);
  *client = nullptr;
  return 0;
}

}  // namespace

void TakeClientName(const char* invocationPath, char (&out)[kClientNameSize]) {
  out[0] = '\0';
  if (invocationPath == nullptr) return;
  const char* name = std::strrchr(invocationPath, kInvocationPathSeparator);
  name = name != nullptr ? name + 1 : invocationPath;
  size_t length = strnlen(name, kClientNameSize - 1);
  std::memcpy(out, name, length);
  out[length] = '\0';
}

void SetRequestObserver(RequestObserver observer) { gObserver = observer; }

int ServeRequest(bool started, const char* commandLine) {
  CgiIo& io = CurrentCgiIo();
  if (!started) return FailRequest(io, 601, nullptr, nullptr);
  // What a successful start-up leaves: no code or detail of an earlier
  // request shows on this one's page.
  errorState.SetError(200, nullptr);
  int step = 610;
  MwspClient* client = nullptr;
  RequestRecord* request = nullptr;
  // A throwing allocation (std::bad_alloc, or the TExMemAllocError that the
  // allocation-failure handler throws once a runtime thread has installed
  // it) would otherwise end a process that serves other requests too.
  try {
    return ServeSteps(io, commandLine != nullptr ? commandLine : "", &step,
                      &client, &request);
  } catch (const std::bad_alloc&) {
  } catch (TExError* error) {
    delete error;
  }
  return FailRequest(io, step, client, request);
}

int RunGateway(const char* invocationPath) {
  TakeClientName(invocationPath, clientName);
  const bool started = GatewayInit(true, nullptr, clientName);
  return ServeRequest(started, invocationPath);
}
