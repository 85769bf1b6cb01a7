#pragma once

#include <cstddef>
#include <cstdint>

#include "options.h"
#include "status_service.h"

namespace mwfcgi {

// One worker process: starts the front end in the long-lived mode (the
// refresher runs, selection rotates), then serves FastCGI requests from
// listenFd one at a time until asked to stop (SIGTERM, SIGINT) or, with a
// non-zero options.maxRequests, after that many. The worker accepts each
// connection itself: a TCP peer outside options.allow is closed at once,
// and a request reaches libfcgi only when its head (begin record and
// parameters) has arrived whole within the limits of options. The client
// is the front end's clientName, set before. programPath stands in for the
// COMMANDLINE field when the web server sends no SCRIPT_FILENAME. The
// status and ping pages (options.statusPath, options.pingPath) it answers
// itself; its figures go to status, when that has a block. Returns the
// exit status.
int RunWorker(int listenFd, const Options& options, const char* programPath,
              WorkerStatus status = {});

// The platform side of a worker (worker_posix.cc).

// Signals (stop requests, SIGPIPE ignored) and the allocator set up for a
// long-lived process. False when the stop channel cannot be made.
[[nodiscard]] bool PrepareWorkerProcess();
// True once SIGTERM or SIGINT arrived.
bool WorkerStopRequested();
// How long a request in flight may still take once a stop is asked for;
// past that the worker ends without finishing it.
void SetStopBound(uint32_t seconds);
// Waits until the listening socket fd, which other workers wait on too,
// has a connection or a stop is asked for; true for a connection.
bool WaitReadable(int fd);
// Hands the memory of large requests back to the system between requests.
void ReleaseFreeMemory();

// True when the listening socket fd is a TCP one (IPv4 or IPv6).
bool IsTcpListener(int fd);
// Asks for a receive buffer on the TCP listening socket fd, which its
// connections inherit, that holds bytes of data; false when the system
// keeps it smaller.
bool ReserveReceiveBuffer(int fd, size_t bytes);

// A connection taken from the listening socket.
struct Connection {
  int fd = -1;
  uint8_t peer[16] = {};  // the TCP peer's address; peerSize 0: not TCP
  size_t peerSize = 0;
};
// Takes a waiting connection from the non-blocking listening socket;
// false when there is none (another worker took it) or accept failed.
bool AcceptConnection(int listenFd, Connection* out);
// Bounds each later read and write on the connection fd (the request
// body, the answer): past seconds without progress, the call fails.
bool SetIoTimeout(int fd, uint32_t seconds);

enum class Arrival {
  kWhole,      // the request's head waits whole in the receive buffer
  kEnded,      // the web server closed the connection, or it failed
  kIdle,       // no first byte within its time
  kLate,       // the head did not arrive whole within its time
  kMalformed,  // see CheckRequestHead
  kTooLarge,
  kStop,    // a stop was asked for
  kWanted,  // nothing on fd, while a new connection waits on listenFd
};
// Waits, without reading anything, until the head of the next request on
// fd has arrived whole: its first byte within firstByteMs, the rest within
// wholeMs of that, the whole at most limit bytes. lookFirst: look before
// the first wait (a new connection has mostly sent its request by then; a
// kept one has mostly not). With listenFd >= 0, the listening socket is
// watched too until the first byte: once a connection has waited there
// for yieldMs (a worker that holds none takes it sooner) and fd has still
// sent nothing, as a last look just before shows, the answer is kWanted.
Arrival AwaitRequestHead(int fd, uint32_t firstByteMs, uint32_t wholeMs,
                         size_t limit, bool lookFirst, int listenFd = -1,
                         uint32_t yieldMs = 0);
// Closes a connection at once, whatever waits on it.
void DropConnection(int fd);
// Closes a connection whose peer may still send: the sending side is shut,
// and what still arrives is read and dropped for a short while, so that
// the peer reads the whole answer rather than a reset.
void CloseConnectionGently(int fd);

}  // namespace mwfcgi
