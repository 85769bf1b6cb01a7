#include "worker.h"

#include <fcgiapp.h>

#include <algorithm>
#include <string>

#include "fcgi_request.h"
#include "gate.h"
#include "gateway/entry_point.h"
#include "gateway/front_end.h"
#include "gateway/response_relay.h"
#include "log/event_log.h"
#include "memory_limit.h"
#include "runtime/clock.h"

namespace mwfcgi {
namespace {

// Beyond the client's I/O time-out, which bounds each wait of a request,
// the time a stopping worker gives the rest of the request.
constexpr uint32_t kStopMarginSeconds = 5;
constexpr uint32_t kClientDefaultTimeoutMs = 300000;
// How long a new connection waits before a worker that holds an idle kept
// connection gives that up for it: long enough for a worker that holds
// none, which is woken at once, to take it first.
constexpr uint32_t kYieldMs = 10;

// Logs a repeated event through its throttle, with the number of the ones
// held back since its last message.
void LogThrottled(LogThrottle& throttle, const std::string& what) {
  uint64_t heldBack = 0;
  const int64_t now = static_cast<int64_t>(MonotonicMilliseconds());
  if (!throttle.Note(now, &heldBack)) return;
  if (heldBack == 0) {
    LogEvent(kSeverityWarning, kCategoryRuntime, "mwfcgi: %s", what.c_str());
  } else {
    LogEvent(kSeverityWarning, kCategoryRuntime,
             "mwfcgi: %s (and %llu more like it since the last message)",
             what.c_str(), static_cast<unsigned long long>(heldBack));
  }
}

}  // namespace

int RunWorker(int listenFd, const Options& options, const char* programPath,
              WorkerStatus status) {
  if (!PrepareWorkerProcess()) return 1;
  StatusService pages(options, status, listenFd);
  pages.Start();
  relayStatusField = true;
  if (FCGX_Init() != 0) return 1;
  FCGX_Request request;
  // libfcgi gets no listening socket: the worker accepts each connection
  // itself, and libfcgi, were it ever to look for another, fails.
  if (FCGX_InitRequest(&request, -1, FCGI_FAIL_ACCEPT_ON_INTR) != 0) {
    return 1;
  }
  // FCGX_Accept_r first ends the request before; it must not close the
  // connection the worker has just handed over. Each begin record sets
  // this anew, and the worker closes connections itself (see below).
  request.keepConnection = 1;

  const bool tcp = IsTcpListener(listenFd);
  const AllowList allow = options.allowGiven ? options.allow : LoopbackOnly();
  const size_t headLimit = options.maxParamsBytes;
  if (tcp && !ReserveReceiveBuffer(listenFd, headLimit)) {
    LogEvent(kSeverityWarning, kCategoryResource,
             "mwfcgi: the system keeps the receive buffer below --max-params "
             "%zu; larger requests time out",
             headLimit);
  }
  const uint32_t idleMs = options.idleTimeoutSeconds * 1000;
  const uint32_t requestMs = options.requestTimeoutSeconds * 1000;
  LogThrottle refusals;
  LogThrottle dropped;

  // Until the client's own time-out is known, a stop waits no longer for a
  // request than the default one allows.
  SetStopBound(kClientDefaultTimeoutMs / 1000 + kStopMarginSeconds);
  bool started = StartFrontEnd(false, true);
  // One message per streak of failed start-ups, not one per request.
  bool failureLogged = !started;
  uint64_t served = 0;
  int connection = -1;
  // While connection is kept: when it is closed for idling.
  int64_t idleDue = 0;
  // A connection taken while a request arrived on the kept one; it is
  // served next, and the kept connection closed.
  Connection next;
  while (!WorkerStopRequested() &&
         (options.maxRequests == 0 || served < options.maxRequests ||
          next.fd >= 0)) {
    Arrival arrival = Arrival::kIdle;
    if (connection >= 0) {
      // A connection that the web server keeps open carries its next
      // request, or is closed once idle too long. Idle, it gives way to a
      // new connection that no other worker takes: the web server keeps
      // more connections than there are workers, and opens a new one when
      // all that it keeps are busy, or are held by workers in other
      // instances of itself.
      const int64_t left = std::max<int64_t>(
          idleDue - static_cast<int64_t>(MonotonicMilliseconds()), 0);
      arrival =
          AwaitRequestHead(connection, static_cast<uint32_t>(left), requestMs,
                           headLimit, false, listenFd, kYieldMs);
      if (arrival == Arrival::kWanted) {
        // Another worker may have taken it: then back to waiting.
        if (!AcceptConnection(listenFd, &next)) continue;
        // A request that arrived on the kept connection meanwhile goes
        // first: closed unanswered, the web server would retry it only
        // when it may be repeated. Without one, the kept connection is
        // closed with nothing waiting on it, an orderly end the web server
        // sees on a connection it keeps; a request it sends there in the
        // very instant fails as on any kept connection a server closes.
        arrival = AwaitRequestHead(connection, 0, requestMs, headLimit, true);
        if (arrival == Arrival::kIdle) {
          DropConnection(connection);
          connection = -1;
        }
      }
    }
    if (connection < 0) {
      Connection accepted = next;
      next = Connection();
      if (accepted.fd < 0) {
        if (!WaitReadable(listenFd)) continue;
        if (!AcceptConnection(listenFd, &accepted)) continue;
      }
      if (tcp && !IsAllowed(allow, accepted.peer, accepted.peerSize)) {
        DropConnection(accepted.fd);
        LogThrottled(refusals,
                     "refused a connection from " +
                         AddressText(accepted.peer, accepted.peerSize) +
                         ", which --allow does not list");
        continue;
      }
      connection = accepted.fd;
      SetIoTimeout(connection, options.ioTimeoutSeconds);
      arrival =
          AwaitRequestHead(connection, requestMs, requestMs, headLimit, true);
    }
    if (arrival != Arrival::kWhole) {
      DropConnection(connection);
      connection = -1;
      if (arrival == Arrival::kLate) {
        LogThrottled(dropped,
                     "closed a connection whose request did not "
                     "arrive within --request-timeout");
      } else if (arrival == Arrival::kTooLarge) {
        LogThrottled(dropped,
                     "closed a connection whose request parameters "
                     "exceed --max-params");
      } else if (arrival == Arrival::kMalformed) {
        LogThrottled(dropped,
                     "closed a connection that sent no FastCGI "
                     "responder request");
      }
      continue;
    }
    request.ipcFd = connection;
    // With the head already there, libfcgi reads it without waiting.
    if (FCGX_Accept_r(&request) < 0) {
      // libfcgi closed the connection.
      connection = -1;
      continue;
    }

    // The status and ping pages never reach the application server, and
    // are not counted among the requests (nor towards --max-requests).
    const OwnPage page = pages.Match(request.envp);
    if (page == OwnPage::kNone && (!started || !DefinitionLoaded())) {
      started = StartFrontEnd(started, started || !failureLogged);
      failureLogged = !started;
    }
    const uint32_t timeoutMs = started ? ReadIoTimeoutMs() : 0;
    SetStopBound((timeoutMs != 0 ? timeoutMs : kClientDefaultTimeoutMs) / 1000 +
                 kStopMarginSeconds);

    // The answer leaves with its end-of-request record before the worker
    // looks for the end of the input.
    if (page != OwnPage::kNone) {
      pages.Serve(page, &request);
    } else {
      pages.Began(&request);
      pages.Ended(ServeFcgiRequest(&request, started, programPath));
    }
    const bool inputEnded = InputEnded(&request);
    const bool keep = request.keepConnection != 0 && inputEnded;
    // libfcgi closes the connection only when writing to it failed, then
    // at once (detached: it would otherwise read on for as long as the peer
    // sends); the worker closes the others itself, within bounds.
    request.keepConnection = 1;
    request.detached = 1;
    FCGX_Finish_r(&request);
    request.detached = 0;
    connection = request.ipcFd;
    if (connection >= 0 && keep && next.fd >= 0) {
      // The answer is out and the input ended: nothing waits on it.
      DropConnection(connection);
      connection = -1;
    } else if (connection >= 0 && !keep) {
      // With the body read to its end nothing more is due from the web
      // server, and nothing waits to be read: no reset can overtake the
      // answer.
      if (inputEnded) {
        DropConnection(connection);
      } else {
        CloseConnectionGently(connection);
      }
      connection = -1;
    }
    request.ipcFd = -1;
    idleDue = static_cast<int64_t>(MonotonicMilliseconds()) + idleMs;
    ReleaseFreeMemory();
    if (page == OwnPage::kNone) ++served;
    if (WorkerOverMemoryLimit()) break;
  }
  if (connection >= 0) DropConnection(connection);
  if (next.fd >= 0) DropConnection(next.fd);
  FCGX_Free(&request, 0);
  if (started) GatewayShutdown();
  return 0;
}

}  // namespace mwfcgi
