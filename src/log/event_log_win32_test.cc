#include <gtest/gtest.h>
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "log/event_log.h"

namespace {

// Collects the debugger output of this process while it lives: the system
// raises DBG_PRINTEXCEPTION_C for every string, and a vectored handler sees
// it before anything else (and then ends it, as a debugger would).
class DebuggerOutput {
 public:
  DebuggerOutput() {
    Strings().clear();
    handler_ = AddVectoredExceptionHandler(1, &Catch);
  }
  ~DebuggerOutput() { RemoveVectoredExceptionHandler(handler_); }

  std::vector<std::string> Taken() {
    std::lock_guard<std::mutex> guard(Mutex());
    return Strings();
  }

 private:
  static LONG CALLBACK Catch(EXCEPTION_POINTERS* pointers) {
    const EXCEPTION_RECORD* record = pointers->ExceptionRecord;
    if (record->ExceptionCode != DBG_PRINTEXCEPTION_C ||
        record->NumberParameters < 2) {
      return EXCEPTION_CONTINUE_SEARCH;
    }
    std::lock_guard<std::mutex> guard(Mutex());
    Strings().push_back(
        reinterpret_cast<const char*>(record->ExceptionInformation[1]));
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Strings() {
    static std::vector<std::string> strings;
    return strings;
  }

  void* handler_;
};

std::string Notice(const std::string& message) {
  return "Event Log was not initizlized; evtid: -1073741814 msg: [" +
         std::to_string(GetCurrentProcessId()) + "] " + message + "\n";
}

TEST(EventLogWin32, DetachedEntryGoesToTheDebuggerOutputAsOneNotice) {
  DebuggerOutput output;
  EXPECT_TRUE(LogEvent(kSeverityError, kCategoryConfig,
                       "[%s] could not open file %s", "No such file",
                       "C:\\mw\\clients.ini"));
  EXPECT_EQ(std::vector<std::string>{Notice(
                "[No such file] could not open file C:\\mw\\clients.ini")},
            output.Taken());
}

// What a registered source receives cannot be read back here: Wine keeps no
// event log. What shows is that the entries leave the debugger output.
TEST(EventLogWin32, RegisteredSourceTakesTheEntriesInsteadOfTheNotice) {
  DebuggerOutput output;
  ASSERT_TRUE(RegisterLogEventSource("mwcgi-test"));
  // A second registration replaces the first.
  ASSERT_TRUE(RegisterLogEventSource("mwcgi-test-2"));
  EXPECT_TRUE(LogEvent(kSeverityWarning, kCategoryStart, "to the source"));
  EXPECT_TRUE(output.Taken().empty());

  DeregisterLogEventSource();
  EXPECT_TRUE(LogEvent(kSeverityInfo, kCategoryStop, "back to %s", "notices"));
  EXPECT_EQ(std::vector<std::string>{Notice("back to notices")},
            output.Taken());
  DeregisterLogEventSource();  // nothing registered: nothing happens
}

}  // namespace
