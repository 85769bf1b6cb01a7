#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

// The process-wide event log. Every entry goes to the log file when one is
// attached (the gateway never attaches one) and to the system event sink: a
// registered event source (Windows; the gateway registers none), or else,
// wrapped in a notice that says no event source is registered, the debugger
// output on Windows and the system log (syslog) on POSIX systems.

// Severities: INFO, WARNING, ERROR, FATAL.
enum LogSeverity : uint32_t {
  kSeverityInfo = 0,
  kSeverityWarning = 1,
  kSeverityError = 2,
  kSeverityFatal = 3,
};

// Categories: START, RUNTIME, VERSION, EXCEPTION, INSTALL, CONFIG, DEBUG,
// RESOURCE, STOP.
enum LogCategory : uint32_t {
  kCategoryStart = 0,
  kCategoryRuntime = 1,
  kCategoryVersion = 2,
  kCategoryException = 4,
  kCategoryInstall = 5,
  kCategoryConfig = 6,
  kCategoryDebug = 7,
  kCategoryResource = 8,
  kCategoryStop = 9,
};

// Identifier of every entry offered to the event sink.
inline constexpr int32_t kLogEventId = static_cast<int32_t>(0xC000000A);

// The one logging call. True when the entry was written to the log file or
// no log file is attached; false when the file write failed.
bool LogEvent(uint32_t severity, uint32_t category, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// "INFO" ... "FATAL", "START" ... "STOP"; "UNKNOWN" for other values.
const char* SeverityName(uint32_t severity);
const char* CategoryName(uint32_t category);

// The event-log part of an entry; always true.
bool ReportSystemEvent(uint32_t severity, uint32_t category, const char* fmt,
                       va_list args);
// Hands one prepared event to the registered source, or as the notice
// "Event Log was not initizlized; evtid: %d msg: %s\n" to the output sink.
void WriteSystemEvent(const char** strings, uint16_t stringCount,
                      int32_t eventId, uint16_t eventCategory,
                      uint16_t eventType, uint32_t dataSize, const void* data);

// Attaches a log file (null detaches); the stream stays the caller's.
void AttachLogFile(FILE* file);

// Registers `sourceName` as the event source that entries are reported to,
// replacing the source registered before. False, leaving the log as it
// was, when the system refuses (POSIX systems have no event sources).
// REQUIRES: no other thread logs meanwhile; the same for the deregistering.
bool RegisterLogEventSource(const char* sourceName);
// Lets go of the registered source: entries take the notice form again.
void DeregisterLogEventSource();

// What reaches the system sink: the event type (1 error, 2 warning,
// 4 information), the event category and the exact text; entry is the
// caller's message as formatted, without the process identifier and the
// notice around it (the whole message when it did not come from LogEvent).
struct LogNotice {
  uint16_t eventType;
  uint16_t eventCategory;
  int32_t eventId;
  const char* text;
  const char* entry;
};
// Replaces the output sink of the notices (the debugger output or syslog),
// for tests and for programs that show the entries themselves; null
// restores it. A registered event source still gets every entry.
using LogNoticeSink = void (*)(const LogNotice& notice, void* context);
void SetLogNoticeSink(LogNoticeSink sink, void* context);
