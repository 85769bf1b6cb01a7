#pragma once

#include <windows.h>

#include <cstdint>

#include "runtime/t_event.h"

// Waits on a system object and maps the outcome as TEvent::Wait does;
// kWaitForever is the system's INFINITE.
inline int WaitOnHandle(HANDLE object, uint32_t milliseconds) {
  switch (WaitForSingleObject(object, milliseconds)) {
    case WAIT_OBJECT_0:
      return kWaitSet;
    case WAIT_TIMEOUT:
      return kWaitTimeout;
    default:
      return kWaitFailed;
  }
}
