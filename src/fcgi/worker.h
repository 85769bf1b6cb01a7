#pragma once

#include <cstdint>

namespace mwfcgi {

// One worker process: starts the front end in the long-lived mode (the
// refresher runs, selection rotates), then serves FastCGI requests from
// listenFd one at a time until asked to stop (SIGTERM, SIGINT) or, with a
// non-zero maxRequests, after that many. The client is the front end's
// clientName, set before. programPath stands in for the COMMANDLINE field
// when the web server sends no SCRIPT_FILENAME. Returns the exit status.
int RunWorker(int listenFd, uint64_t maxRequests, const char* programPath);

// The platform side of a worker (worker_posix.cc).

// Signals (stop requests, SIGPIPE ignored) and the allocator set up for a
// long-lived process. False when the stop channel cannot be made.
[[nodiscard]] bool PrepareWorkerProcess();
// True once SIGTERM or SIGINT arrived.
bool WorkerStopRequested();
// How long a request in flight may still take once a stop is asked for;
// past that the worker ends without finishing it.
void SetStopBound(uint32_t seconds);
// Waits until fd is readable or a stop is asked for; true when readable.
// The first fd waited on is taken for the listening socket, which other
// workers wait on too.
bool WaitReadable(int fd);
// Hands the memory of large requests back to the system between requests.
void ReleaseFreeMemory();

}  // namespace mwfcgi
