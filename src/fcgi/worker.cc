#include "worker.h"

#include <fcgiapp.h>

#include "fcgi_cgi_io.h"
#include "gateway/entry_point.h"
#include "gateway/front_end.h"
#include "gateway/response_relay.h"
#include "log/event_log.h"
#include "memory_limit.h"

namespace mwfcgi {
namespace {

// Beyond the client's I/O time-out, which bounds each wait of a request,
// the time a stopping worker gives the rest of the request.
constexpr uint32_t kStopMarginSeconds = 5;
constexpr uint32_t kClientDefaultTimeoutMs = 300000;

// Start-up in the long-lived mode. A front end that started before is shut
// down first: its refresher released a definition that no longer loads.
// A failure is logged when logFailure is set.
bool StartFrontEnd(bool wasStarted, bool logFailure) {
  if (wasStarted) GatewayShutdown();
  const bool started = GatewayInit(false, nullptr, clientName);
  if (!started && logFailure) {
    LogEvent(kSeverityError, kCategoryStart,
             "client %s: start-up failed, requests get the 601 page: %s",
             clientName, errorState.detail.cStr());
  }
  return started;
}

}  // namespace

int RunWorker(int listenFd, uint64_t maxRequests, const char* programPath) {
  if (!PrepareWorkerProcess()) return 1;
  relayStatusField = true;
  if (FCGX_Init() != 0) return 1;
  FCGX_Request request;
  // Accept fails instead of waiting on when a signal arrives, so that a stop
  // request is seen; the listening socket is non-blocking, so a connection
  // that another worker took gives a failed accept, not a wait.
  if (FCGX_InitRequest(&request, listenFd, FCGI_FAIL_ACCEPT_ON_INTR) != 0) {
    return 1;
  }
  bool started = StartFrontEnd(false, true);
  // One message per streak of failed start-ups, not one per request.
  bool failureLogged = !started;
  uint64_t served = 0;
  while (!WorkerStopRequested() && (maxRequests == 0 || served < maxRequests)) {
    // A connection that the web server keeps open carries its next request.
    const int waitFd = request.ipcFd >= 0 ? request.ipcFd : listenFd;
    if (!WaitReadable(waitFd)) continue;
    if (FCGX_Accept_r(&request) < 0) continue;

    if (!started || !DefinitionLoaded()) {
      started = StartFrontEnd(started, started || !failureLogged);
      failureLogged = !started;
    }
    const uint32_t timeoutMs = started ? ReadIoTimeoutMs() : 0;
    SetStopBound((timeoutMs != 0 ? timeoutMs : kClientDefaultTimeoutMs) / 1000 +
                 kStopMarginSeconds);

    const char* commandLine = FCGX_GetParam("SCRIPT_FILENAME", request.envp);
    FcgiCgiIo io(&request);
    CgiIo* previous = SetCurrentCgiIo(&io);
    const int code = ServeRequest(
        started, commandLine != nullptr ? commandLine : programPath);
    SetCurrentCgiIo(previous);
    // The end-of-request record carries the step's code.
    FCGX_SetExitStatus(code, request.out);
    FCGX_Finish_r(&request);
    ReleaseFreeMemory();
    ++served;
    if (WorkerOverMemoryLimit()) break;
  }
  FCGX_Free(&request, 1);
  if (started) GatewayShutdown();
  return 0;
}

}  // namespace mwfcgi
