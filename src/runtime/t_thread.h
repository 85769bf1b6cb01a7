#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/t_event.h"

struct TThreadHandle;  // the platform's thread

// A thread with a stop request. Start runs `runFunction` (or Run) on a new
// thread; Close lets go of the thread without waiting for it or ending it,
// after which the object can be started again. The object must outlive its
// thread's body: WaitFor before destroying one that may still run.
class TThread {
 public:
  // A thread body given to Start instead of Run.
  using RunFunction = int32_t (*)(void* argument);

  // Start results besides 0.
  static constexpr int kStartAlreadyStarted = -7;
  static constexpr int kStartFailed = -1;
  static constexpr int kStartInvalidArgument = -2000;

  TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // The thread's body; 0 here.
  virtual int32_t Run();
  // Called by Notify when it throttles; empty here.
  virtual void Hook1();
  // Empty here; for derived classes.
  virtual void Hook2();
  virtual void Hook3(uint32_t value);
  // What Notify delivers.
  virtual void OnNotify(uint32_t value, bool force) = 0;
  // Closes the thread without waiting and closes `finished`.
  virtual ~TThread();
  // Lets go of a started thread (threadId becomes 0). A thread that
  // still runs goes on until its body returns. Does nothing when no thread
  // was started.
  virtual void Close();
  // Calls OnNotify with *source (0 when source is null), unless
  // force is false and the last call was less than minNotifyInterval ago,
  // in which case it calls Hook1 instead.
  virtual void Notify(const uint32_t* source, bool force);
  // Sleeps `milliseconds` in steps of 100 ms, returning early on a
  // stop request; may end up to 100 ms late.
  virtual void SleepFor(uint32_t milliseconds);

  // 0, or kStartAlreadyStarted when a thread is started and not closed,
  // kStartInvalidArgument when the thread library refuses the arguments,
  // kStartFailed for other failures. A null function runs Run.
  [[nodiscard]] int Start(RunFunction function, void* argument);
  // kWaitSet when the thread has finished within `milliseconds` (waited
  // once for the body, then once more for the thread), kWaitTimeout, or
  // kWaitFailed: also for an object with no thread (never started, or
  // closed).
  int WaitFor(uint32_t milliseconds);
  // True when the stop flag is set, or the stop event is set or cannot be
  // tested.
  bool StopRequested();

  // Asks the thread to stop (or withdraws the request); any thread may call
  // it.
  void SetStopFlag(bool stop);
  // An outside event whose being set also asks for a stop; null for none.
  // REQUIRES: set before Start; the event outlives the thread.
  void SetStopEvent(TEvent* event);
  // REQUIRES: set before Start.
  void SetMinNotifyInterval(uint32_t milliseconds);

 private:
  friend struct TThreadHandle;

  // Starts the platform's thread, which runs ThreadEntry, and sets handle
  // and threadId; 0, or a start result.
  int StartThread();
  // The new thread's first and last code: installs the thread handlers,
  // runs the body, sets `finished`. -1 without an object.
  static int32_t ThreadEntry(TThread* thread);
  // Waits for the thread behind handle to end; results as TEvent::Wait.
  static int WaitForExit(TThreadHandle* handle, uint32_t milliseconds);

  RunFunction runFunction;
  void* runArgument;
  // Written by the owner, read by the thread; a late reading only delays
  // the stop by one sleep step.
  std::atomic<uint8_t> stopFlag;
  TEvent* stopEvent;
  TEvent finished;  // manual reset; set while no body is running
  TThreadHandle* handle;
  uint32_t threadId;  // non-zero while a started thread is not closed
  uint32_t lastNotify;
  uint32_t minNotifyInterval;
};

// A thread that calls `callback` every `periodMs` milliseconds, measured
// from the start of one call to the start of the next, until the callback
// returns true or a stop is requested. The first call comes at once.
class TPeriodicThread : public TThread {
 public:
  // True asks the loop to end.
  using Callback = bool (*)(void* argument);

  TPeriodicThread();

  // The loop: -1 without a callback; 0 when the loop ends.
  int32_t Run() override;
  // Notifications are ignored.
  void OnNotify(uint32_t value, bool force) override;

  // REQUIRES: set before Start.
  void SetCallback(Callback function, void* argument);
  void SetPeriod(uint32_t milliseconds);

 private:
  Callback callback;
  void* callbackArgument;
  uint32_t periodMs;
};
