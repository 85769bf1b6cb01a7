#pragma once

#include <cstdint>

namespace mwfcgi {

// --max-rss in a worker: the master sets the limit in each worker it
// forks; the worker asks after each request whether it is past it, and
// if so ends (after that request) to be replaced by a fresh one.

// 0: no limit.
void SetWorkerMemoryLimit(uint64_t bytes);
// True when a limit is set and the resident set is above it (logged
// once). Costs one read of /proc/self/statm.
bool WorkerOverMemoryLimit();

}  // namespace mwfcgi
