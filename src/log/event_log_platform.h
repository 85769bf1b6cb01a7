#pragma once

#include <cstdint>
#include <cstdio>

// The few platform services the event log needs; event_log_posix.cc holds
// the POSIX forms.

struct LogCalendar {
  uint32_t year, month, day, hour, minute, second;  // all 0 when unknown
};

uint32_t LogProcessId();
// The local calendar time now.
LogCalendar LogLocalTime();
// The descriptor behind a stdio stream, or -1.
int LogFileDescriptor(FILE* file);
// Sends one notice text to the system log with the priority of eventType
// (1 error, 2 warning, anything else information).
void LogToSystem(uint16_t eventType, const char* text);
