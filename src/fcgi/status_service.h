#pragma once

#include <fcgiapp.h>

#include <cstdint>

#include "options.h"
#include "status_board.h"
#include "status_page.h"

// The worker's side of the status and ping pages: which requests they are,
// their answers, and the figures of the other requests.
namespace mwfcgi {

// Where a worker's figures go: the block the master shares and the
// worker's own slot there, and who the worker is.
struct WorkerStatus {
  StatusBlock* block = nullptr;  // null: no status page
  uint32_t slot = 0;
  int64_t pid = 0;
};

enum class OwnPage { kNone, kStatus, kPing };

class StatusService {
 public:
  // listenFd is sampled for the listen queue at each status request.
  StatusService(const Options& options, WorkerStatus status, int listenFd);
  ~StatusService();
  StatusService(const StatusService&) = delete;
  StatusService& operator=(const StatusService&) = delete;

  // Puts the worker in its slot and has the front end tell it of the
  // servers each request tried. Once per worker, before its first request.
  void Start();

  // Which page, if any, a request with the parameters params asks for: its
  // SCRIPT_NAME matched byte for byte. Looks at nothing without pages.
  OwnPage Match(FCGX_ParamArray params) const;
  // Answers a request for page in full, ending its output as
  // ServeFcgiRequest does. Not counted among the requests.
  void Serve(OwnPage page, FCGX_Request* request);

  // A request for the application began, and ended with code. The front
  // end counts the end already, before the answer's last record leaves;
  // Ended counts it when that did not happen.
  void Began(FCGX_Request* request);
  void Ended(int code);

  // Gathers what the page shows: the pool from the block, the client's
  // servers from its definition and the host's memory of servers down.
  StatusSnapshot Snapshot();

 private:
  const Options& options_;
  WorkerStatus status_;
  int listenFd_;
};

}  // namespace mwfcgi
