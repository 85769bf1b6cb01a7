#include <errno.h>
#include <process.h>
#include <windows.h>

#include "runtime/t_thread.h"
#include "runtime/wait_win32.h"

// The thread's handle is the system's own; TThreadHandle stays incomplete.
// The new thread is handed the object itself, which outlives its body.
struct TThreadHandle {
  static unsigned __stdcall Main(void* argument) {
    return static_cast<unsigned>(
        TThread::ThreadEntry(static_cast<TThread*>(argument)));
  }
};

namespace {

HANDLE Native(TThreadHandle* handle) { return static_cast<HANDLE>(handle); }

}  // namespace

int TThread::StartThread() {
  // _beginthreadex rather than CreateThread: the C runtime sets up its
  // per-thread data for the new thread.
  unsigned id = 0;
  uintptr_t thread =
      _beginthreadex(nullptr, 0, &TThreadHandle::Main, this, 0, &id);
  if (thread == 0) {
    return errno == EINVAL ? kStartInvalidArgument : kStartFailed;
  }
  handle = reinterpret_cast<TThreadHandle*>(thread);
  threadId = id;
  return 0;
}

void TThread::Close() {
  if (threadId == 0) return;
  // A thread still running goes on; only the handle is let go.
  CloseHandle(Native(handle));
  handle = nullptr;
  threadId = 0;
}

int TThread::WaitForExit(TThreadHandle* handle, uint32_t milliseconds) {
  return WaitOnHandle(Native(handle), milliseconds);
}
