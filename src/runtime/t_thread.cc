#include "runtime/t_thread.h"

#include "runtime/clock.h"
#include "runtime/t_ex_error.h"

namespace {

// The step in which SleepFor looks at the stop request.
constexpr uint32_t kSleepStepMs = 100;

}  // namespace

TThread::TThread()
    : runFunction(nullptr),
      runArgument(nullptr),
      stopFlag(0),
      stopEvent(nullptr),
      handle(nullptr),
      threadId(0),
      lastNotify(0),
      minNotifyInterval(0) {
  finished.Configure(true, true);
  // Without the event WaitFor reports failure; nothing else depends on it.
  (void)finished.Create();
}

TThread::~TThread() {
  // Close is called non-virtually here: a derived part is already gone.
  TThread::Close();
  finished.Close();
  handle = nullptr;
}

int32_t TThread::Run() { return 0; }

void TThread::Hook1() {}

void TThread::Hook2() {}

void TThread::Hook3(uint32_t) {}

void TThread::Notify(const uint32_t* source, bool force) {
  if (!force && lastNotify != 0 &&
      ElapsedMilliseconds() - lastNotify < minNotifyInterval) {
    Hook1();
    return;
  }
  OnNotify(source != nullptr ? *source : 0, force);
  lastNotify = ElapsedMilliseconds();
}

void TThread::SleepFor(uint32_t milliseconds) {
  if (milliseconds == 0) return;
  uint32_t t0 = ElapsedMilliseconds();
  if (StopRequested()) return;
  for (;;) {
    // Unsigned 32-bit difference: right across the wrap of the clock.
    if (ElapsedMilliseconds() - t0 >= milliseconds) return;
    SleepMilliseconds(kSleepStepMs);
    if (StopRequested()) return;
  }
}

int TThread::WaitFor(uint32_t milliseconds) {
  int result = finished.Wait(milliseconds);
  if (result != kWaitSet) return result;
  if (handle == nullptr) return kWaitFailed;
  return WaitForExit(handle, milliseconds);
}

int TThread::Start(RunFunction function, void* argument) {
  if (threadId != 0) return kStartAlreadyStarted;
  runFunction = function;
  runArgument = argument;
  finished.Reset();
  const int result = StartThread();
  if (result != 0) finished.Set();
  return result;
}

bool TThread::StopRequested() {
  if (stopFlag.load(std::memory_order_relaxed) != 0) return true;
  if (stopEvent == nullptr) return false;
  // Only "not set" lets the thread go on; a wait that fails counts as a
  // stop.
  return stopEvent->Wait(0) != kWaitTimeout;
}

void TThread::SetStopFlag(bool stop) {
  stopFlag.store(stop ? 1 : 0, std::memory_order_relaxed);
}

void TThread::SetStopEvent(TEvent* event) { stopEvent = event; }

void TThread::SetMinNotifyInterval(uint32_t milliseconds) {
  minNotifyInterval = milliseconds;
}

int32_t TThread::ThreadEntry(TThread* thread) {
  if (thread == nullptr) return -1;
  InstallThreadHandlers();
  int32_t result = thread->runFunction != nullptr
                       ? thread->runFunction(thread->runArgument)
                       : thread->Run();
  // The last touch of the object: once `finished` is set the owner may
  // close and destroy it.
  thread->finished.Set();
  return result;
}

TPeriodicThread::TPeriodicThread()
    : callback(nullptr), callbackArgument(nullptr), periodMs(0) {}

int32_t TPeriodicThread::Run() {
  if (callback == nullptr) return -1;
  uint32_t t0 = ElapsedMilliseconds();
  if (StopRequested()) return 0;
  for (;;) {
    if (callback(callbackArgument)) return 0;
    uint32_t elapsed = ElapsedMilliseconds() - t0;
    if (elapsed < periodMs) SleepFor(periodMs - elapsed);
    t0 = ElapsedMilliseconds();
    if (StopRequested()) return 0;
  }
}

void TPeriodicThread::OnNotify(uint32_t, bool) {}

void TPeriodicThread::SetCallback(Callback function, void* argument) {
  callback = function;
  callbackArgument = argument;
}

void TPeriodicThread::SetPeriod(uint32_t milliseconds) {
  periodMs = milliseconds;
}
