#include <errno.h>
#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <new>

#include "runtime/t_thread.h"

// A started thread as its owner sees it. Shared by the owner (until Close)
// and the thread itself (until its body has returned); whoever lets go last
// frees it, so the owner may close a thread that is still running.
struct TThreadHandle {
  pthread_t thread;
  TThread* object;
  TEvent exited;  // manual reset; set once the object is no longer touched
  std::atomic<int> references{2};

  void Unreference() {
    if (references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  static void* Main(void* argument) {
    TThreadHandle* self = static_cast<TThreadHandle*>(argument);
    int32_t result = TThread::ThreadEntry(self->object);
    self->exited.Set();
    self->Unreference();
    return reinterpret_cast<void*>(static_cast<intptr_t>(result));
  }
};

namespace {

// Identifiers for started threads: non-zero, unique while the process has
// fewer than 2^32 starts. (pthread_t is opaque and the kernel's thread id
// is known only on the new thread.)
std::atomic<uint32_t> lastThreadId{0};

uint32_t NextThreadId() {
  uint32_t id;
  do {
    id = lastThreadId.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (id == 0);
  return id;
}

}  // namespace

int TThread::StartThread() {
  TThreadHandle* h = new (std::nothrow) TThreadHandle;
  if (h == nullptr) return kStartFailed;
  h->object = this;
  h->exited.Configure(true, false);
  if (!h->exited.Create()) {
    delete h;
    return kStartFailed;
  }
  int rc = pthread_create(&h->thread, nullptr, &TThreadHandle::Main, h);
  if (rc != 0) {
    delete h;
    return rc == EINVAL ? kStartInvalidArgument : kStartFailed;
  }
  handle = h;
  threadId = NextThreadId();
  return 0;
}

void TThread::Close() {
  if (threadId == 0) return;
  // Detached, never joined or cancelled: a thread still running goes on
  // and its resources go back to the system when it ends.
  pthread_detach(handle->thread);
  handle->Unreference();
  handle = nullptr;
  threadId = 0;
}

int TThread::WaitForExit(TThreadHandle* handle, uint32_t milliseconds) {
  return handle->exited.Wait(milliseconds);
}
