/*
 * Keeps the status page's figures in one block shared by the master and its workers, where every
 * update is an atomic operation and nothing waits on a lock. A worker calls WorkerStarted once,
 * then RequestBegan and RequestEnded around each request, and ServerResult for each connection
 * attempt. The master calls WorkerGone after a worker exits, and NoteListenQueue for each sample.
 * A slot's texts and times, and a server's last failure, are written between an odd and an even
 * sequence count that ReadPool and ReadServer check before they trust a copy. Server counters sit
 * in a fixed open-addressed table indexed by health key.
 */
#include "status_board.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "client/mwsp_client.h"
#include "client/server_health.h"
#include "client/server_selection.h"

namespace mwfcgi {

// Other processes share the block: only atomics that need no lock of the
// process's own may live in it.
static_assert(std::atomic<uint64_t>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);

namespace {

// How often a reader looks again while a writer is half way; a writer
// takes nanoseconds, one killed half way leaves the count odd until the
// master clears it.
constexpr int kReadTries = 1000;

// A sequence count's writer (one at a time): odd while it writes.
void BeginWrite(std::atomic<uint32_t>& version) {
  // The count goes odd first; the release fence keeps the field stores that follow from being seen
  // ahead of it by a reader that fences after its copy.
  version.store(version.load(std::memory_order_relaxed) + 1,
                std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
}

void EndWrite(std::atomic<uint32_t>& version) {
  // Release: a reader that acquires the new even count sees every field written since BeginWrite.
  version.store(version.load(std::memory_order_relaxed) + 1,
                std::memory_order_release);
}

// A reader: read() copies the fields with relaxed loads; true once a copy
// was made while no writer was at work.
template <typename Read>
bool ReadConsistent(const std::atomic<uint32_t>& version, Read read) {
  // Each try takes an even count, copies, then reads the count again; a changed count means a
  // writer ran during the copy. After kReadTries tries that all met a writer, the result is false
  // and the caller keeps its defaults.
  for (int i = 0; i < kReadTries; ++i) {
    const uint32_t before = version.load(std::memory_order_acquire);
    // Odd: a write is under way, so nothing is copied and the reader looks again.
    if ((before & 1) != 0) continue;
    read();
    // Keeps the relaxed field loads of read() from moving past the second read of the count.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (version.load(std::memory_order_relaxed) == before) return true;
  }
  return false;
}

// Closes a write that its writer left half done by ending (the master,
// once that writer is gone).
void CloseAbandonedWrite(std::atomic<uint32_t>& version) {
  // Only an odd count is raised; raising an even one would make it odd and hide the fields from
  // every reader.
  const uint32_t now = version.load(std::memory_order_relaxed);
  if ((now & 1) != 0) version.store(now + 1, std::memory_order_release);
}

// Lowers by one but never below zero; on failure compare_exchange_weak reloads now, so the loop
// retries until it succeeds or sees zero.
void DecrementBusy(std::atomic<uint32_t>& busy) {
  uint32_t now = busy.load(std::memory_order_relaxed);
  while (now > 0 &&
         !busy.compare_exchange_weak(now, now - 1, std::memory_order_relaxed)) {
  }
}

// Keeps the largest value seen: holding 3, RaiseTo(2) leaves 3 and RaiseTo(5) stores 5, unless
// another process raised it higher meanwhile.
void RaiseTo(std::atomic<uint32_t>& most, uint32_t value) {
  uint32_t now = most.load(std::memory_order_relaxed);
  while (value > now &&
         !most.compare_exchange_weak(now, value, std::memory_order_relaxed)) {
  }
}

// The same for the signed listen queue mark, which starts at -1 so that any first sample of 0 or
// more replaces it.
void RaiseTo(std::atomic<int64_t>& most, int64_t value) {
  int64_t now = most.load(std::memory_order_relaxed);
  while (value > now &&
         !most.compare_exchange_weak(now, value, std::memory_order_relaxed)) {
  }
}

// The health key of host,port; 0 when either does not fit a server entry's
// field (no such entry can be listed).
uint64_t ServerKey(std::string_view host, std::string_view port) {
  // findServer refuses key 0; the size bound leaves room for each copy's terminator.
  if (host.empty() || port.empty() || host.size() >= ServerEntry::kFieldSize ||
      port.size() >= ServerEntry::kFieldSize) {
    return 0;
  }
  // HealthTable::Key takes terminated strings, which string_views need not be.
  char hostText[ServerEntry::kFieldSize];
  char portText[ServerEntry::kFieldSize];
  std::memcpy(hostText, host.data(), host.size());
  hostText[host.size()] = '\0';
  std::memcpy(portText, port.data(), port.size());
  portText[port.size()] = '\0';
  return HealthTable::Key(hostText, portText);
}

}  // namespace

int OutcomeCode(size_t i) {
  // Index 0 is the answered outcome and index i otherwise maps to 600 + i, e.g. 3 gives 603.
  return i == 0 ? 0 : kFirstFailureCode + static_cast<int>(i) - 1;
}

template <size_t Bytes>
void AtomicText<Bytes>::store(std::string_view text) {
  // Capped at Bytes - 1 so the last byte stays zero: 18 bytes into 16 keeps 15.
  const size_t length = std::min(text.size(), Bytes - 1);
  // Every word is written, zero past the text, so no byte of a longer earlier text survives.
  for (size_t i = 0; i < Bytes / 8; ++i) {
    uint64_t word = 0;
    if (8 * i < length) {
      std::memcpy(&word, text.data() + 8 * i,
                  std::min<size_t>(8, length - 8 * i));
    }
    words[i].store(word, std::memory_order_relaxed);
  }
}

template <size_t Bytes>
std::string AtomicText<Bytes>::load() const {
  char bytes[Bytes];
  // Words are copied one at a time; whether they belong to one write is left to the caller's
  // sequence count.
  for (size_t i = 0; i < Bytes / 8; ++i) {
    const uint64_t word = words[i].load(std::memory_order_relaxed);
    std::memcpy(bytes + 8 * i, &word, 8);
  }
  // Forced so that strnlen stops inside the buffer whatever was read.
  bytes[Bytes - 1] = '\0';
  return std::string(bytes, strnlen(bytes, Bytes));
}

// The members are defined in this file, so each size the header uses is instantiated here.
template struct AtomicText<kMethodBytes>;
template struct AtomicText<kPathBytes>;
template struct AtomicText<kCauseBytes>;

StatusBoard StatusBoard::Initialize(void* block, uint32_t workerLimit,
                                    int64_t wallMs, int64_t monoMs) {
  // Placement new builds the block in the caller's zeroed memory, so all counters start at zero.
  StatusBlock* status = new (block) StatusBlock();
  status->startWallMs = wallMs;
  status->startMonoMs = monoMs;
  status->workerLimit = workerLimit;
  // -1 says no sample yet; NoteListenQueue replaces these.
  status->listenQueue.store(-1);
  status->maxListenQueue.store(-1);
  status->listenQueueLimit.store(-1);
  return StatusBoard(status);
}

void StatusBoard::WorkerStarted(uint32_t slot, int64_t pid) {
  // slot must be below kMaxWorkers; it is not checked here.
  WorkerSlot& worker = block_->workers[slot];
  // pid and the request count lie outside the sequence; readers take them as found.
  worker.pid.store(pid, std::memory_order_relaxed);
  worker.requests.store(0, std::memory_order_relaxed);
  BeginWrite(worker.version);
  // startedMs 0 is what ReadPool reads as no request yet.
  worker.startedMs.store(0, std::memory_order_relaxed);
  worker.durationMs.store(-1, std::memory_order_relaxed);
  worker.outcome.store(-1, std::memory_order_relaxed);
  worker.method.store({});
  worker.path.store({});
  EndWrite(worker.version);
  // State last, with release: a reader that acquires kIdle also sees the reset fields.
  worker.state.store(static_cast<uint32_t>(WorkerState::kIdle),
                     std::memory_order_release);
}

void StatusBoard::RequestBegan(uint32_t slot, std::string_view method,
                               std::string_view path, int64_t monoMs) {
  WorkerSlot& worker = block_->workers[slot];
  BeginWrite(worker.version);
  worker.startedMs.store(monoMs, std::memory_order_relaxed);
  worker.durationMs.store(-1, std::memory_order_relaxed);
  worker.outcome.store(-1, std::memory_order_relaxed);
  worker.method.store(method);
  worker.path.store(path);
  EndWrite(worker.version);
  // The counters first, the state last: a reader that sees the worker
  // busy sees them counted too (ReadPool reads the slots first).
  block_->accepted.fetch_add(1, std::memory_order_relaxed);
  constexpr auto kBusy = static_cast<uint32_t>(WorkerState::kBusy);
  // Only a change from not busy raises busy, so a second RequestBegan without RequestEnded does
  // not count the worker twice.
  if (worker.state.load(std::memory_order_relaxed) != kBusy) {
    const uint32_t busy =
        block_->busy.fetch_add(1, std::memory_order_relaxed) + 1;
    RaiseTo(block_->maxBusy, busy);
    // Counts each begin that brought busy up to workerLimit: with a limit of 3, the third worker
    // busy at once adds one.
    if (busy >= block_->workerLimit) {
      block_->allBusy.fetch_add(1, std::memory_order_relaxed);
    }
  }
  worker.state.store(kBusy, std::memory_order_release);
}

void StatusBoard::RequestEnded(uint32_t slot, int code, int64_t monoMs) {
  WorkerSlot& worker = block_->workers[slot];
  // The worker is its slot's only writer, so startedMs can be read outside the sequence.
  const int64_t started = worker.startedMs.load(std::memory_order_relaxed);
  BeginWrite(worker.version);
  // Clamped at 0 should monoMs come before the start.
  worker.durationMs.store(std::max<int64_t>(monoMs - started, 0),
                          std::memory_order_relaxed);
  worker.outcome.store(code, std::memory_order_relaxed);
  EndWrite(worker.version);
  worker.requests.fetch_add(1, std::memory_order_relaxed);
  // A code outside 0 and 601 to 610 is counted by no outcome, though the slot's outcome and
  // request count still take it.
  for (size_t i = 0; i < kOutcomeCount; ++i) {
    if (OutcomeCode(i) != code) continue;
    block_->outcomes[i].fetch_add(1, std::memory_order_relaxed);
    break;
  }
  constexpr auto kBusy = static_cast<uint32_t>(WorkerState::kBusy);
  // Lowered only when RequestBegan's check had raised it.
  if (worker.state.load(std::memory_order_relaxed) == kBusy) {
    DecrementBusy(block_->busy);
  }
  worker.state.store(static_cast<uint32_t>(WorkerState::kIdle),
                     std::memory_order_release);
}

ServerCounters* StatusBoard::findServer(uint64_t key, bool insert) const {
  // Linear probing from key mod kServerCounterSlots: a key of 130 starts at slot 2, then 3, 4 and
  // on, wrapping. A slot keeps its key for good, so a free slot ends the probe for a key not yet
  // placed.
  if (key == 0) return nullptr;
  for (size_t i = 0, at = key % kServerCounterSlots; i < kServerCounterSlots;
       ++i, at = (at + 1) % kServerCounterSlots) {
    ServerCounters& server = block_->servers[at];
    uint64_t held = server.key.load(std::memory_order_acquire);
    if (held == key) return &server;
    if (held != 0) continue;
    if (!insert) return nullptr;
    // Claims the free slot. If another process won it, held now has that key: the same key returns
    // the slot, and a different one goes on probing.
    if (server.key.compare_exchange_strong(held, key,
                                           std::memory_order_acq_rel) ||
        held == key) {
      return &server;
    }
  }
  // Every slot holds another key: the table is full and nothing is counted.
  return nullptr;
}

void StatusBoard::ServerResult(std::string_view host, std::string_view port,
                               std::string_view cause, int64_t pid,
                               int64_t wallMs) {
  ServerCounters* server = findServer(ServerKey(host, port), true);
  // A host or port that gives no key, or a full table, drops the result.
  if (server == nullptr) return;
  if (cause.empty()) {
    server->served.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Counted before the writer claim, so a failure that loses the claim still counts.
  server->failed.fetch_add(1, std::memory_order_relaxed);
  // Another worker writing a failure of the same server right now: its
  // cause stands, and this one is not waited for.
  uint32_t none = 0;
  // The claim holds the pid so that WorkerGone can find a claim its owner left.
  if (!server->writer.compare_exchange_strong(none, static_cast<uint32_t>(pid),
                                              std::memory_order_acquire)) {
    return;
  }
  BeginWrite(server->version);
  // 0 means never failed, so a clock of 0 or less is stored as 1.
  server->failedAtMs.store(wallMs > 0 ? wallMs : 1, std::memory_order_relaxed);
  server->cause.store(cause);
  EndWrite(server->version);
  server->writer.store(0, std::memory_order_release);
}

void StatusBoard::WorkerGone(uint32_t slot, int64_t pid) {
  WorkerSlot& worker = block_->workers[slot];
  // Cleaned only while the slot still holds this pid, so a new worker already started in it is
  // left be.
  if (worker.pid.load(std::memory_order_relaxed) == pid) {
    CloseAbandonedWrite(worker.version);
    constexpr auto kBusy = static_cast<uint32_t>(WorkerState::kBusy);
    // Reading and emptying the state in one step lowers busy at most once for this worker.
    if (worker.state.exchange(static_cast<uint32_t>(WorkerState::kEmpty),
                              std::memory_order_acq_rel) == kBusy) {
      DecrementBusy(block_->busy);
    }
    worker.pid.store(0, std::memory_order_relaxed);
  }
  // Each server this pid still claims: its half write is closed and the claim freed, so later
  // failures can write a cause again.
  for (ServerCounters& server : block_->servers) {
    if (server.writer.load(std::memory_order_acquire) !=
        static_cast<uint32_t>(pid)) {
      continue;
    }
    CloseAbandonedWrite(server.version);
    server.writer.store(0, std::memory_order_release);
  }
}

void StatusBoard::NoteListenQueue(int64_t queued, int64_t limit) {
  block_->listenQueue.store(queued, std::memory_order_relaxed);
  block_->listenQueueLimit.store(limit, std::memory_order_relaxed);
  // A negative sample (not known) leaves the highest one seen as it was.
  if (queued >= 0) RaiseTo(block_->maxListenQueue, queued);
}

PoolView StatusBoard::ReadPool(int64_t monoMs) const {
  PoolView pool;
  pool.startWallMs = block_->startWallMs;
  pool.startMonoMs = block_->startMonoMs;
  pool.workerLimit = block_->workerLimit;
  // The slots first, then the counters: a request begun and a request
  // ended are counted before their worker's state changes.
  for (uint32_t i = 0; i < pool.workerLimit && i < kMaxWorkers; ++i) {
    const WorkerSlot& slot = block_->workers[i];
    const auto state =
        static_cast<WorkerState>(slot.state.load(std::memory_order_acquire));
    // Empty slots are skipped, so total, busy and idle count running workers only.
    if (state != WorkerState::kIdle && state != WorkerState::kBusy) continue;
    WorkerView worker;
    worker.slot = i;
    // pid and requests lie outside the sequence and may be from another moment than the texts.
    worker.pid = slot.pid.load(std::memory_order_relaxed);
    worker.state = state;
    worker.requests = slot.requests.load(std::memory_order_relaxed);
    int64_t started = 0;
    worker.haveRequest = ReadConsistent(slot.version, [&] {
      started = slot.startedMs.load(std::memory_order_relaxed);
      worker.durationMs = slot.durationMs.load(std::memory_order_relaxed);
      worker.outcome = slot.outcome.load(std::memory_order_relaxed);
      worker.method = slot.method.load();
      worker.path = slot.path.load();
    });
    // startedMs 0, set by WorkerStarted, means no request yet.
    worker.haveRequest = worker.haveRequest && started > 0;
    // Duration -1 means in flight: elapsed time comes from now, e.g. started at 1000 and read at
    // 1500 gives 500.
    if (worker.haveRequest && worker.durationMs < 0) {
      worker.inFlight = true;
      worker.durationMs = std::max<int64_t>(monoMs - started, 0);
    }
    ++pool.total;
    if (state == WorkerState::kBusy) {
      ++pool.busy;
    } else {
      ++pool.idle;
    }
    pool.workers.push_back(std::move(worker));
  }
  pool.maxBusy = block_->maxBusy.load(std::memory_order_relaxed);
  pool.allBusy = block_->allBusy.load(std::memory_order_relaxed);
  pool.accepted = block_->accepted.load(std::memory_order_relaxed);
  for (size_t i = 0; i < kOutcomeCount; ++i) {
    pool.outcomes[i] = block_->outcomes[i].load(std::memory_order_relaxed);
  }
  pool.listenQueue = block_->listenQueue.load(std::memory_order_relaxed);
  pool.maxListenQueue = block_->maxListenQueue.load(std::memory_order_relaxed);
  pool.listenQueueLimit =
      block_->listenQueueLimit.load(std::memory_order_relaxed);
  return pool;
}

ServerCountView StatusBoard::ReadServer(std::string_view host,
                                        std::string_view port) const {
  ServerCountView view;
  const ServerCounters* server = findServer(ServerKey(host, port), false);
  // No slot for this key: the zero view.
  if (server == nullptr) return view;
  view.served = server->served.load(std::memory_order_relaxed);
  view.failed = server->failed.load(std::memory_order_relaxed);
  int64_t failedAt = 0;
  std::string cause;
  // If every try met a writer, failedAtMs stays 0 and cause empty, read as never failed.
  if (ReadConsistent(server->version, [&] {
        failedAt = server->failedAtMs.load(std::memory_order_relaxed);
        cause = server->cause.load();
      })) {
    view.failedAtMs = failedAt;
    view.cause = std::move(cause);
  }
  return view;
}

std::string_view ShownRequestPath(const char* requestUri,
                                  const char* scriptName, const char* pathInfo,
                                  char (&buffer)[kPathBytes]) {
  size_t length = 0;
  auto append = [&](const char* text, size_t n) {
    // Cut to the room left before the terminator; once full, appends copy nothing.
    n = std::min(n, kPathBytes - 1 - length);
    std::memcpy(buffer + length, text, n);
    length += n;
  };
  if (requestUri != nullptr) {
    // strcspn stops at the first literal '?', so an encoded %3F stays; REQUEST_URI wins whenever
    // it is present.
    append(requestUri, std::strcspn(requestUri, "?"));
  } else {
    if (scriptName != nullptr) append(scriptName, std::strlen(scriptName));
    if (pathInfo != nullptr) append(pathInfo, std::strlen(pathInfo));
  }
  // length is at most kPathBytes - 1, so the terminator fits; the view points into buffer and
  // lasts as long as it does.
  buffer[length] = '\0';
  return std::string_view(buffer, length);
}

}  // namespace mwfcgi
