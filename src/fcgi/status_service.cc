#include "status_service.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "client/mwsp_client.h"
#include "client/server_health.h"
#include "client/server_selection.h"
#include "config/attribute.h"
#include "config/stanza.h"
#include "gateway/entry_point.h"
#include "gateway/front_end.h"
#include "runtime/clock.h"
#include "worker.h"

namespace mwfcgi {
namespace {

// A page lists at most this many entries of the client's server list.
constexpr uint32_t kMaxShownServers = 256;
// Server entries are shown cut to this many bytes, as in the failure log.
constexpr size_t kShownEntryBytes = ServerAttempts::kServerTextLimit;

// The worker's slot, for the observer the front end calls; pending while a
// request's end is still to be counted.
WorkerStatus gWorker;
bool gPending = false;

// Counts the end of a request, and the servers it tried: each failed
// attempt with its cause; the server that connected as served when the
// request was answered, as failed when sending to it or its answer failed.
// The front end calls this before the request's output ends, so that the
// web server never has an answer that the page does not count yet.
void CountRequest(int code, const ServerAttempts* attempts) {
  if (gWorker.block == nullptr || !gPending) return;
  gPending = false;
  StatusBoard board(gWorker.block);
  board.RequestEnded(gWorker.slot, code,
                     static_cast<int64_t>(MonotonicMilliseconds()));
  if (attempts == nullptr) return;
  const int64_t now = WallClockMs();
  for (const ServerAttempts::Attempt& attempt : attempts->kept) {
    // "host,port"; an entry that could not be read has no such form.
    const std::string_view server = attempt.server;
    const size_t comma = server.rfind(',');
    if (comma == std::string_view::npos) continue;
    const std::string_view host = server.substr(0, comma);
    const std::string_view port = server.substr(comma + 1);
    if (host.find(',') != std::string_view::npos) continue;
    std::string_view cause = attempt.cause;
    if (cause.empty() && code == 604) {
      cause = "the request could not be sent (604)";
    } else if (cause.empty() && code == 605) {
      cause = "the answer broke off (605)";
    } else if (cause.empty() && code != 0) {
      continue;
    }
    board.ServerResult(host, port, cause, gWorker.pid, now);
  }
}

// The client's retry period in seconds, read as a request reads it.
uint32_t RetrySeconds() {
  Stanza stanza("");
  MwText value;
  if (FindClientOption("SERVERRETRYSECONDS", &value)) {
    stanza.Add("SERVERRETRYSECONDS", value.cStr());
  }
  return serverRetrySeconds(stanza);
}

// The client's server list, each entry with its counters and what the
// host's memory says of it.
void ReadServers(const StatusBoard& board, int64_t nowWallMs,
                 StatusSnapshot* out) {
  MwText value;
  if (!FindClientOption("MARBLEWICK_SERVER", &value)) return;
  const Attribute servers("MARBLEWICK_SERVER", value.cStr());
  const uint32_t count = std::min(servers.ValuePartCount(), kMaxShownServers);
  const uint64_t retryMs = uint64_t{RetrySeconds()} * 1000;
  // The worker's own mapping of the table, kept between requests.
  void* table = retryMs > 0 ? serverHealth.table(false) : nullptr;
  const uint64_t healthMs = MonotonicMilliseconds();
  for (uint32_t i = 0; i < count; ++i) {
    ServerStatus server;
    server.index = i;
    MwText part;
    (void)servers.ValuePart(static_cast<int>(i), part);  // none: empty
    server.entry.assign(part.cStr(),
                        std::min<size_t>(part.length(), kShownEntryBytes));
    ServerEntry parsed;
    ServerEntryFault fault;
    server.valid = parseServerEntry(part.cStr(), &parsed, &fault);
    if (!server.valid) {
      server.fault = serverEntryFaultText(fault);
      out->servers.push_back(std::move(server));
      continue;
    }
    server.tag = parsed.tag;
    server.host = parsed.host;
    server.port = parsed.port;
    server.counts = board.ReadServer(server.host, server.port);
    if (retryMs == 0) {
      server.health = ServerHealthState::kOff;
    } else if (table == nullptr) {
      server.health = ServerHealthState::kUnknown;
    } else {
      const uint64_t failedAt = HealthTable(table).failedAt(
          HealthTable::Key(parsed.host, parsed.port));
      // A mark ahead of the clock marks nothing, as for a request.
      if (failedAt == 0 || failedAt > healthMs) {
        server.health = ServerHealthState::kUp;
      } else {
        const uint64_t age = healthMs - failedAt;
        server.health = ServerHealthState::kDown;
        server.downSinceWallMs = nowWallMs - static_cast<int64_t>(age);
        server.retryInMs =
            age < retryMs ? static_cast<int64_t>(retryMs - age) : 0;
      }
    }
    out->servers.push_back(std::move(server));
  }
  if (table != nullptr) serverHealth.endRequest();
}

// Writes a whole answer: header lines, a blank line, the body; then ends
// the output as a served request's is.
void Answer(FCGX_Request* request, const char* contentType,
            const std::string& body) {
  std::string head = "Content-Type: ";
  head += contentType;
  // Figures of this instant, for administrators: never kept by a cache.
  head += "\r\nCache-Control: no-store\r\n\r\n";
  FCGX_PutStr(head.data(), static_cast<int>(head.size()), request->out);
  FCGX_PutStr(body.data(), static_cast<int>(body.size()), request->out);
  FCGX_SetExitStatus(0, request->out);
  FCGX_FClose(request->err);
  FCGX_FClose(request->out);
}

}  // namespace

StatusService::StatusService(const Options& options, WorkerStatus status,
                             int listenFd)
    : options_(options), status_(status), listenFd_(listenFd) {}

StatusService::~StatusService() {
  if (status_.block != nullptr && gWorker.block == status_.block) {
    SetRequestObserver(nullptr);
    gWorker = WorkerStatus();
  }
}

void StatusService::Start() {
  if (status_.block == nullptr) return;
  StatusBoard(status_.block).WorkerStarted(status_.slot, status_.pid);
  gWorker = status_;
  gPending = false;
  SetRequestObserver(CountRequest);
}

OwnPage StatusService::Match(FCGX_ParamArray params) const {
  if (options_.statusPath.empty() && options_.pingPath.empty()) {
    return OwnPage::kNone;
  }
  const char* scriptName = FCGX_GetParam("SCRIPT_NAME", params);
  if (scriptName == nullptr) return OwnPage::kNone;
  // Without a block the status page cannot be had (see RunMaster).
  if (!options_.statusPath.empty() && status_.block != nullptr &&
      options_.statusPath == scriptName) {
    return OwnPage::kStatus;
  }
  if (!options_.pingPath.empty() && options_.pingPath == scriptName) {
    return OwnPage::kPing;
  }
  return OwnPage::kNone;
}

StatusSnapshot StatusService::Snapshot() {
  StatusBoard board(status_.block);
  int64_t queued = -1;
  int64_t limit = -1;
  if (ReadListenQueue(listenFd_, &queued, &limit)) {
    board.NoteListenQueue(queued, limit);
  }
  StatusSnapshot snapshot;
  snapshot.client = clientName;
  snapshot.nowWallMs = WallClockMs();
  snapshot.pool = board.ReadPool(static_cast<int64_t>(MonotonicMilliseconds()));
  snapshot.definitionLoaded = DefinitionLoaded();
  if (snapshot.definitionLoaded) {
    ReadServers(board, snapshot.nowWallMs, &snapshot);
  }
  return snapshot;
}

void StatusService::Serve(OwnPage page, FCGX_Request* request) {
  if (page == OwnPage::kPing) {
    Answer(request, "text/plain", "pong");
    return;
  }
  const char* query = FCGX_GetParam("QUERY_STRING", request->envp);
  const PageQuery wanted = ReadPageQuery(query != nullptr ? query : "");
  Answer(request, StatusContentType(wanted.format),
         FormatStatus(Snapshot(), wanted));
}

void StatusService::Began(FCGX_Request* request) {
  if (status_.block == nullptr) return;
  const char* method = FCGX_GetParam("REQUEST_METHOD", request->envp);
  char path[kPathBytes];
  StatusBoard(status_.block)
      .RequestBegan(
          status_.slot, method != nullptr ? method : "",
          ShownRequestPath(FCGX_GetParam("REQUEST_URI", request->envp),
                           FCGX_GetParam("SCRIPT_NAME", request->envp),
                           FCGX_GetParam("PATH_INFO", request->envp), path),
          static_cast<int64_t>(MonotonicMilliseconds()));
  gPending = true;
}

void StatusService::Ended(int code) {
  // Counted already, unless the front end never got as far as telling.
  CountRequest(code, nullptr);
}

}  // namespace mwfcgi
