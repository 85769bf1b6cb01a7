#pragma once

#include <cstdint>

struct TEventHandle;  // the platform's event object

// Results of TEvent::Wait and of the waits built on it.
inline constexpr int kWaitSet = 0;
inline constexpr int kWaitFailed = 1;
inline constexpr int kWaitTimeout = 2;
// A time limit that means "wait without a limit".
inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;

// An event object. A manual-reset event stays set until Reset and releases
// every waiter; an automatic-reset event releases exactly one waiter and
// resets itself. Configure, then Create before use; the destructor closes it.
class TEvent {
 public:
  TEvent();
  ~TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  // Stores both flags; the event has no handle until Create. An existing
  // handle is closed first.
  void Configure(bool manualReset, bool initiallySet);
  // Creates the event with the configured flags. False, leaving the event
  // as it was, when it already has a handle or the system refuses.
  [[nodiscard]] bool Create();
  // Closes the handle when there is one. Always true.
  // REQUIRES: no thread is waiting on the event.
  bool Close();
  // False when there is no handle.
  bool Set();
  bool Reset();
  // kWaitSet when the event is set or becomes set within `milliseconds`
  // (an automatic-reset event is reset by this), kWaitTimeout when the time
  // runs out, kWaitFailed without a handle. 0 only tests; kWaitForever
  // waits without a limit.
  int Wait(uint32_t milliseconds);

 private:
  TEventHandle* handle;
  uint8_t initiallySet;
  uint8_t manualReset;
};
