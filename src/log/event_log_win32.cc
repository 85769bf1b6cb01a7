#include <io.h>
#include <time.h>
#include <windows.h>

#include "log/event_log_platform.h"

namespace {

// The source's handle is the system's own; LogEventSource stays incomplete.
HANDLE Native(LogEventSource* source) { return static_cast<HANDLE>(source); }

}  // namespace

uint32_t LogProcessId() { return GetCurrentProcessId(); }

bool LogLocalTime(struct tm* out) {
  __time64_t now = _time64(nullptr);
  return _localtime64_s(out, &now) == 0;
}

int LogFileDescriptor(FILE* file) { return file ? _fileno(file) : -1; }

void LogToSystem(uint16_t, const char* text) { OutputDebugStringA(text); }

LogEventSource* LogOpenEventSource(const char* name) {
  return static_cast<LogEventSource*>(RegisterEventSourceA(nullptr, name));
}

void LogCloseEventSource(LogEventSource* source) {
  DeregisterEventSource(Native(source));
}

void LogReportEvent(LogEventSource* source, uint16_t eventType,
                    uint16_t eventCategory, int32_t eventId,
                    const char** strings, uint16_t stringCount,
                    uint32_t dataSize, const void* data) {
  // No user identifier. The system only reads the data, whatever its
  // declaration says. A report that fails has nowhere else to go.
  (void)ReportEventA(Native(source), eventType, eventCategory,
                     static_cast<DWORD>(eventId), nullptr, stringCount,
                     dataSize, strings, const_cast<void*>(data));
}
