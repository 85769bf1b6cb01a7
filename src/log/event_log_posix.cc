#include <errno.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include "log/event_log_platform.h"

namespace {

void OpenSystemLog() {
  // The program's own file name as invoked (a web server may run the
  // gateway under a link named for its client). syslog keeps the pointer;
  // this one lives as long as the process. A function-local static makes the
  // one call safe when several threads log at once.
  [[maybe_unused]] static const bool opened = [] {
    openlog(program_invocation_short_name, 0, LOG_USER);
    return true;
  }();
}

}  // namespace

uint32_t LogProcessId() { return static_cast<uint32_t>(getpid()); }

bool LogLocalTime(struct tm* out) {
  time_t now = time(nullptr);
  return localtime_r(&now, out) != nullptr;
}

int LogFileDescriptor(FILE* file) { return file ? fileno(file) : -1; }

void LogToSystem(uint16_t eventType, const char* text) {
  OpenSystemLog();
  int priority = eventType == 1   ? LOG_ERR
                 : eventType == 2 ? LOG_WARNING
                                  : LOG_INFO;
  syslog(priority, "%s", text);
}

// POSIX systems have no event sources: every entry reaches the system log
// in the notice form.
LogEventSource* LogOpenEventSource(const char*) { return nullptr; }

void LogCloseEventSource(LogEventSource*) {}

void LogReportEvent(LogEventSource*, uint16_t, uint16_t, int32_t, const char**,
                    uint16_t, uint32_t, const void*) {}
