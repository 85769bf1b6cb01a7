/*
 * Maps TEvent onto a native Windows event. The HANDLE itself is stored in `handle` through a cast,
 * so no memory is allocated and Close only closes the handle. Set and Reset report the system
 * call's success, and Wait hands its time to WaitOnHandle.
 */
#include <windows.h>

#include "runtime/t_event.h"
#include "runtime/wait_win32.h"

namespace {

// The event's handle is the system's own; TEventHandle stays incomplete.
HANDLE Native(TEventHandle* handle) { return static_cast<HANDLE>(handle); }

}  // namespace

bool TEvent::Create() {
  if (handle != nullptr) return false;
  HANDLE event = CreateEventA(nullptr, manualReset != 0 ? TRUE : FALSE,
                              initiallySet != 0 ? TRUE : FALSE, nullptr);
  if (event == nullptr) return false;
  handle = static_cast<TEventHandle*>(event);
  return true;
}

bool TEvent::Close() {
  if (handle == nullptr) return true;
  CloseHandle(Native(handle));
  handle = nullptr;
  return true;
}

bool TEvent::Set() {
  // The && skips SetEvent when there is no handle; SetEvent gives nonzero on success.
  return handle != nullptr && SetEvent(Native(handle)) != 0;
}

bool TEvent::Reset() {
  return handle != nullptr && ResetEvent(Native(handle)) != 0;
}

int TEvent::Wait(uint32_t milliseconds) {
  if (handle == nullptr) return kWaitFailed;
  return WaitOnHandle(Native(handle), milliseconds);
}
