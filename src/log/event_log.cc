#include "log/event_log.h"

#include <atomic>
#include <ctime>

#include "log/event_log_platform.h"
#include "runtime/t_lock.h"
#include "runtime/whole_file_lock.h"
#include "wire/mw_text.h"

namespace {

struct LogState {
  FILE* logFile = nullptr;
  TLock logLock;  // guards writes to logFile within this process
  // Read without a lock by every entry.
  std::atomic<LogEventSource*> eventSource{nullptr};
  LogNoticeSink sink = nullptr;
  void* sinkContext = nullptr;
};

LogState& State() {
  static LogState state;
  return state;
}

struct LogCalendar {
  uint32_t year, month, day, hour, minute, second;  // all 0 when unknown
};

LogCalendar LocalCalendar() {
  LogCalendar c = {};
  struct tm tm;
  if (!LogLocalTime(&tm)) return c;
  c.year = static_cast<uint32_t>(tm.tm_year + 1900);
  c.month = static_cast<uint32_t>(tm.tm_mon + 1);
  c.day = static_cast<uint32_t>(tm.tm_mday);
  c.hour = static_cast<uint32_t>(tm.tm_hour);
  c.minute = static_cast<uint32_t>(tm.tm_min);
  c.second = static_cast<uint32_t>(tm.tm_sec);
  return c;
}

uint16_t EventType(uint32_t severity) {
  switch (severity) {
    case kSeverityWarning:
      return 2;
    case kSeverityError:
    case kSeverityFatal:
      return 1;
    default:
      return 4;
  }
}

uint16_t EventCategory(uint32_t category) {
  switch (category) {
    case kCategoryStart:
      return 3;
    case kCategoryStop:
      return 4;
    default:
      return 1;
  }
}

}  // namespace

const char* SeverityName(uint32_t severity) {
  switch (severity) {
    case kSeverityInfo:
      return "INFO";
    case kSeverityWarning:
      return "WARNING";
    case kSeverityError:
      return "ERROR";
    case kSeverityFatal:
      return "FATAL";
    default:
      return "UNKNOWN";
  }
}

const char* CategoryName(uint32_t category) {
  switch (category) {
    case kCategoryStart:
      return "START";
    case kCategoryRuntime:
      return "RUNTIME";
    case kCategoryVersion:
      return "VERSION";
    case kCategoryException:
      return "EXCEPTION";
    case kCategoryInstall:
      return "INSTALL";
    case kCategoryConfig:
      return "CONFIG";
    case kCategoryDebug:
      return "DEBUG";
    case kCategoryResource:
      return "RESOURCE";
    case kCategoryStop:
      return "STOP";
    default:
      return "UNKNOWN";
  }
}

void AttachLogFile(FILE* file) {
  TLockGuard guard(State().logLock);
  State().logFile = file;
}

bool RegisterLogEventSource(const char* sourceName) {
  LogEventSource* source = LogOpenEventSource(sourceName);
  if (source == nullptr) return false;
  LogEventSource* before = State().eventSource.exchange(source);
  if (before != nullptr) LogCloseEventSource(before);
  return true;
}

void DeregisterLogEventSource() {
  LogEventSource* before = State().eventSource.exchange(nullptr);
  if (before != nullptr) LogCloseEventSource(before);
}

void SetLogNoticeSink(LogNoticeSink sink, void* context) {
  State().sink = sink;
  State().sinkContext = context;
}

namespace {

void ReportEntry(uint32_t severity, uint32_t category, const MwText& entry);

}  // namespace

bool LogEvent(uint32_t severity, uint32_t category, const char* fmt, ...) {
  LogState& state = State();
  FILE* file;
  {
    // The stream is attached under logLock; reading it under the same lock
    // keeps a concurrent AttachLogFile from racing with this entry.
    TLockGuard guard(state.logLock);
    file = state.logFile;
  }
  // Formatted once, for the file and the system sink alike.
  MwText entry;
  va_list args;
  va_start(args, fmt);
  entry.formatV(fmt, args);
  va_end(args);
  bool result = true;
  if (file != nullptr) {
    LogCalendar c = LocalCalendar();
    MwText line;
    line.format("[%5u] %04u-%02u-%02u %02u:%02u:%02u %-10.10s %-8.8s ",
                LogProcessId(), c.year, c.month, c.day, c.hour, c.minute,
                c.second, CategoryName(category), SeverityName(severity));
    line.append(entry);
    line.append("\n");
    // The file lock orders the writers of every process sharing the file;
    // logLock orders this process's threads. A refused file lock does not
    // stop the write. Released in the order file lock, then logLock.
    int fd = LogFileDescriptor(file);
    (void)LockWholeFile(fd, true);
    state.logLock.Enter();
    result = std::fwrite(line.cStr(), line.length(), 1, file) == 1;
    std::fflush(file);
    UnlockWholeFile(fd);
    state.logLock.Leave();
  }
  ReportEntry(severity, category, entry);
  return result;
}

namespace {

// Hands the event to the registered event source; false when there is
// none.
bool ReportToSource(const char** strings, uint16_t stringCount, int32_t eventId,
                    uint16_t eventCategory, uint16_t eventType,
                    uint32_t dataSize, const void* data) {
  LogEventSource* source = State().eventSource.load();
  if (source == nullptr) return false;
  LogReportEvent(source, eventType, eventCategory, eventId, strings,
                 stringCount, dataSize, data);
  return true;
}

// The notice form of an event, for when no event source is registered;
// entry is what the sink gets as the entry.
void DeliverSystemEvent(const char* message, const char* entry, int32_t eventId,
                        uint16_t eventCategory, uint16_t eventType) {
  MwText notice;
  notice.format("Event Log was not initizlized; evtid: %d msg: %s\n", eventId,
                message);
  LogState& state = State();
  if (state.sink != nullptr) {
    state.sink(
        LogNotice{eventType, eventCategory, eventId, notice.cStr(), entry},
        state.sinkContext);
    return;
  }
  LogToSystem(eventType, notice.cStr());
}

}  // namespace

namespace {

// The event-log part of an entry already formatted.
void ReportEntry(uint32_t severity, uint32_t category, const MwText& entry) {
  MwText message;
  message.format("[%d] ", static_cast<int>(LogProcessId()));
  message.append(entry);
  const char* strings[1] = {message.cStr()};
  if (!ReportToSource(strings, 1, kLogEventId, EventCategory(category),
                      EventType(severity), 0, nullptr)) {
    DeliverSystemEvent(message.cStr(), entry.cStr(), kLogEventId,
                       EventCategory(category), EventType(severity));
  }
}

}  // namespace

bool ReportSystemEvent(uint32_t severity, uint32_t category, const char* fmt,
                       va_list args) {
  MwText entry;
  entry.formatV(fmt, args);
  ReportEntry(severity, category, entry);
  return true;
}

void WriteSystemEvent(const char** strings, uint16_t stringCount,
                      int32_t eventId, uint16_t eventCategory,
                      uint16_t eventType, uint32_t dataSize, const void* data) {
  if (ReportToSource(strings, stringCount, eventId, eventCategory, eventType,
                     dataSize, data)) {
    return;
  }
  const char* message = "N/A";
  if (stringCount != 0 && strings != nullptr && strings[0] != nullptr) {
    message = strings[0];
  }
  DeliverSystemEvent(message, message, eventId, eventCategory, eventType);
}
