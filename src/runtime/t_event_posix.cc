#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <new>

#include "runtime/t_event.h"

// A Windows-style event from a mutex, a condition variable and a flag.
struct TEventHandle {
  pthread_mutex_t mutex;
  pthread_cond_t cond;  // signalled when `set` becomes true
  bool set;             // guarded by mutex
  bool manualReset;
};

namespace {

// The deadline `milliseconds` from now on CLOCK_MONOTONIC, the clock the
// condition variable waits on, so a change of the wall clock does not
// stretch or cut the wait.
struct timespec DeadlineAfter(uint32_t milliseconds) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += static_cast<time_t>(milliseconds / 1000);
  ts.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace

bool TEvent::Create() {
  if (handle != nullptr) return false;
  TEventHandle* h = new (std::nothrow) TEventHandle;
  if (h == nullptr) return false;
  pthread_condattr_t attr;
  if (pthread_condattr_init(&attr) != 0) {
    delete h;
    return false;
  }
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  int rc = pthread_cond_init(&h->cond, &attr);
  pthread_condattr_destroy(&attr);
  if (rc != 0) {
    delete h;
    return false;
  }
  if (pthread_mutex_init(&h->mutex, nullptr) != 0) {
    pthread_cond_destroy(&h->cond);
    delete h;
    return false;
  }
  h->set = initiallySet != 0;
  h->manualReset = manualReset != 0;
  handle = h;
  return true;
}

bool TEvent::Close() {
  if (handle == nullptr) return true;
  pthread_cond_destroy(&handle->cond);
  pthread_mutex_destroy(&handle->mutex);
  delete handle;
  handle = nullptr;
  return true;
}

bool TEvent::Set() {
  if (handle == nullptr) return false;
  pthread_mutex_lock(&handle->mutex);
  handle->set = true;
  // An automatic-reset event lets one waiter through; whoever takes the
  // flag first resets it, so waking one is enough.
  if (handle->manualReset) {
    pthread_cond_broadcast(&handle->cond);
  } else {
    pthread_cond_signal(&handle->cond);
  }
  pthread_mutex_unlock(&handle->mutex);
  return true;
}

bool TEvent::Reset() {
  if (handle == nullptr) return false;
  pthread_mutex_lock(&handle->mutex);
  handle->set = false;
  pthread_mutex_unlock(&handle->mutex);
  return true;
}

int TEvent::Wait(uint32_t milliseconds) {
  if (handle == nullptr) return kWaitFailed;
  struct timespec deadline = {};
  if (milliseconds != kWaitForever) deadline = DeadlineAfter(milliseconds);
  pthread_mutex_lock(&handle->mutex);
  int result = kWaitSet;
  while (!handle->set) {
    if (milliseconds == 0) {
      result = kWaitTimeout;
      break;
    }
    int rc =
        milliseconds == kWaitForever
            ? pthread_cond_wait(&handle->cond, &handle->mutex)
            : pthread_cond_timedwait(&handle->cond, &handle->mutex, &deadline);
    if (rc == ETIMEDOUT) {
      // A Set that raced with the time-out still counts: its signal may
      // have been spent on this waiter.
      if (!handle->set) result = kWaitTimeout;
      break;
    }
    if (rc != 0) {
      result = kWaitFailed;
      break;
    }
  }
  if (result == kWaitSet && !handle->manualReset) handle->set = false;
  pthread_mutex_unlock(&handle->mutex);
  return result;
}
