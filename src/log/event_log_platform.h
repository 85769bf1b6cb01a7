#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

// The few platform services the event log needs; event_log_posix.cc and
// event_log_win32.cc hold their forms.

uint32_t LogProcessId();
// The local calendar time now; false when it cannot be had.
[[nodiscard]] bool LogLocalTime(struct tm* out);
// The descriptor behind a stdio stream, or -1.
int LogFileDescriptor(FILE* file);
// Sends one notice text to where entries go while no event source is
// registered: the debugger output on Windows, the system log (with the
// priority of eventType: 1 error, 2 warning, anything else information)
// on POSIX systems.
void LogToSystem(uint16_t eventType, const char* text);

// A registered source of the system's event log.
struct LogEventSource;
// Registers the source `name`; null when the system refuses.
LogEventSource* LogOpenEventSource(const char* name);
void LogCloseEventSource(LogEventSource* source);
// Hands one event to the source; whether it arrived is not told.
void LogReportEvent(LogEventSource* source, uint16_t eventType,
                    uint16_t eventCategory, int32_t eventId,
                    const char** strings, uint16_t stringCount,
                    uint32_t dataSize, const void* data);
