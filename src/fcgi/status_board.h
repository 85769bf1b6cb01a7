#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "options.h"

// The figures of the status page: a block of memory that the master maps
// shared before it starts the first worker, so that every worker and the
// master see the same bytes. Every field is an atomic: nothing on the
// request path takes a lock or waits. A worker's slot is written by that
// worker only (its texts under a sequence count that readers check), and by
// the master only once the worker has ended. Whichever worker takes a
// status request reads the block, whatever the others are doing.
namespace mwfcgi {

// The request outcomes counted: 0 (answered) and each code 601 to 610.
inline constexpr int kFirstFailureCode = 601;
inline constexpr int kLastFailureCode = 610;
inline constexpr size_t kOutcomeCount =
    1 + kLastFailureCode - kFirstFailureCode + 1;
// The code of outcome i (0, 601, ... 610).
int OutcomeCode(size_t i);

// Bounds of the texts a slot keeps, terminator included: longer ones are
// cut.
inline constexpr size_t kMethodBytes = 16;
inline constexpr size_t kPathBytes = 128;
inline constexpr size_t kCauseBytes = 64;
// Servers whose requests are counted; a list that names more (over all its
// reloads) leaves the others uncounted.
inline constexpr size_t kServerCounterSlots = 64;

enum class WorkerState : uint32_t {
  kEmpty = 0,  // no worker in the slot
  kIdle = 1,   // waiting for a request
  kBusy = 2,   // serving one
};

// A text of at most Bytes - 1 bytes kept in atomic words, so that a reader
// in another process never races with the writer on plain bytes.
template <size_t Bytes>
struct AtomicText {
  static_assert(Bytes % 8 == 0);
  std::atomic<uint64_t> words[Bytes / 8];
  void store(std::string_view text);
  std::string load() const;
};

struct alignas(64) WorkerSlot {
  std::atomic<int64_t> pid;
  std::atomic<uint32_t> state;  // WorkerState
  // Odd while the fields below change.
  std::atomic<uint32_t> version;
  std::atomic<uint64_t> requests;  // finished since the worker started
  // The current or last request: when it began (monotonic ms), how long
  // it took (-1 while in flight) and its outcome (-1: none yet).
  std::atomic<int64_t> startedMs;
  std::atomic<int64_t> durationMs;
  std::atomic<int32_t> outcome;
  AtomicText<kMethodBytes> method;
  AtomicText<kPathBytes> path;
};

// Requests counted for one server of the client, found by its health key
// (HealthTable::Key of host and port); a slot keeps its key for good.
struct alignas(64) ServerCounters {
  std::atomic<uint64_t> key;  // 0: free
  std::atomic<uint64_t> served;
  std::atomic<uint64_t> failed;
  // The last failure, under a sequence count like a worker's texts. Several
  // workers may fail on one server at once: the one that holds `writer`
  // (its pid) writes, the others leave it be.
  std::atomic<uint32_t> writer;
  std::atomic<uint32_t> version;
  std::atomic<int64_t> failedAtMs;  // wall clock; 0: never
  AtomicText<kCauseBytes> cause;
};

struct StatusBlock {
  // Set before the first fork and never changed.
  int64_t startWallMs;
  int64_t startMonoMs;
  uint32_t workerLimit;

  std::atomic<uint64_t> accepted;
  std::atomic<uint64_t> outcomes[kOutcomeCount];
  std::atomic<uint32_t> busy;
  std::atomic<uint32_t> maxBusy;
  std::atomic<uint64_t> allBusy;
  // The listen queue as last sampled; -1: the system does not say.
  std::atomic<int64_t> listenQueue;
  std::atomic<int64_t> maxListenQueue;
  std::atomic<int64_t> listenQueueLimit;

  WorkerSlot workers[kMaxWorkers];
  ServerCounters servers[kServerCounterSlots];
};

// What a reader sees of one worker.
struct WorkerView {
  uint32_t slot = 0;
  int64_t pid = 0;
  WorkerState state = WorkerState::kEmpty;
  uint64_t requests = 0;
  // False when the worker has served nothing yet, or its texts were being
  // written through every look.
  bool haveRequest = false;
  std::string method;
  std::string path;
  int64_t durationMs = -1;  // elapsed so far while in flight
  bool inFlight = false;
  int outcome = -1;
};

// What a reader sees of the pool.
struct PoolView {
  int64_t startWallMs = 0;
  int64_t startMonoMs = 0;
  uint32_t workerLimit = 0;
  uint32_t total = 0;  // slots with a worker
  uint32_t busy = 0;
  uint32_t idle = 0;
  uint32_t maxBusy = 0;
  uint64_t allBusy = 0;
  uint64_t accepted = 0;
  uint64_t outcomes[kOutcomeCount] = {};
  int64_t listenQueue = -1;
  int64_t maxListenQueue = -1;
  int64_t listenQueueLimit = -1;
  std::vector<WorkerView> workers;  // the slots with a worker, in order
};

// What a reader sees of one server's counters.
struct ServerCountView {
  uint64_t served = 0;
  uint64_t failed = 0;
  int64_t failedAtMs = 0;  // 0: never (or its cause was being written)
  std::string cause;
};

// The operations on a block; the object holds no state of its own.
class StatusBoard {
 public:
  // REQUIRES: block is zeroed memory of sizeof(StatusBlock) bytes, aligned
  // for it (a fresh anonymous mapping is), and outlives the board.
  static StatusBoard Initialize(void* block, uint32_t workerLimit,
                                int64_t wallMs, int64_t monoMs);
  explicit StatusBoard(StatusBlock* block) : block_(block) {}
  StatusBlock* block() const { return block_; }

  // The worker side, each for the worker's own slot (< kMaxWorkers).
  void WorkerStarted(uint32_t slot, int64_t pid);
  // method and path are cut to fit; monoMs is the request's start.
  void RequestBegan(uint32_t slot, std::string_view method,
                    std::string_view path, int64_t monoMs);
  void RequestEnded(uint32_t slot, int code, int64_t monoMs);
  // One connection attempt on host,port: cause empty when it connected and
  // code (the request's outcome) is 0, else why it failed. pid is the
  // worker's, wallMs the time.
  void ServerResult(std::string_view host, std::string_view port,
                    std::string_view cause, int64_t pid, int64_t wallMs);

  // The master side: the worker pid in slot has ended (whatever it was
  // doing); what it left half done is undone.
  void WorkerGone(uint32_t slot, int64_t pid);
  // A sample of the listen queue: queued connections and the queue's limit
  // (-1: not known).
  void NoteListenQueue(int64_t queued, int64_t limit);

  // Reads the pool (monoMs: now, for the durations of requests in flight).
  PoolView ReadPool(int64_t monoMs) const;
  // The counters of host,port; zero when it has none.
  ServerCountView ReadServer(std::string_view host,
                             std::string_view port) const;

 private:
  ServerCounters* findServer(uint64_t key, bool insert) const;

  StatusBlock* block_;
};

// The path a worker's slot shows for a request: REQUEST_URI without its
// query string, or SCRIPT_NAME and PATH_INFO when there is no REQUEST_URI
// (null: absent), put together in buffer and cut to kPathBytes - 1 bytes.
// Never the query string, which may carry secrets.
std::string_view ShownRequestPath(const char* requestUri,
                                  const char* scriptName, const char* pathInfo,
                                  char (&buffer)[kPathBytes]);

// The platform side (status_board_posix.cc).

// A zeroed block of sizeof(StatusBlock) bytes that the processes this one
// forks afterwards share; null, with the cause in *error, when the system
// gives none.
void* MapStatusBlock(std::string* error);
// The wall clock in milliseconds since 1970.
int64_t WallClockMs();
// The listen queue of the listening socket fd: the connections waiting to
// be accepted and its limit. Linux tells both for TCP (TCP_INFO) and unix
// sockets (sock_diag); false for others, and when it will not say.
bool ReadListenQueue(int fd, int64_t* queued, int64_t* limit);

}  // namespace mwfcgi
