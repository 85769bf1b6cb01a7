#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ServerAttempts;

// The event-log entry of a failed request: one line naming the client, the
// error code, the detail text of its page and the servers tried, so that an
// administrator can see in the system log which server failed and why.
// Successful requests log nothing.

// The longest entry text. syslog's traditional limit is 1024 bytes for the
// whole message, and the log's notice around the entry takes about 70, so
// no client name, detail or server list can push a line past what the log
// carries: each has its own share and is cut with "..." beyond it.
inline constexpr size_t kFailureLineLimit = 900;
inline constexpr size_t kFailureClientLimit = 64;
inline constexpr size_t kFailureDetailLimit = 400;
inline constexpr size_t kFailureServersLimit = 320;

// The entry text, as
//   request failed: client="shop" code=602 detail="..." tried="a,1
//   (Connection refused); b,2 (timed out)"
// Inside the quotes a quote and a backslash are escaped with a backslash
// and control bytes are written as \xNN, so the entry stays one line.
// tried (may be null) lists the attempts of the server selection, with
// "connected" for one that connected and "; and N more" for those not
// shown; without attempts there is no tried part. Null texts count as
// empty.
std::string FailureLine(const char* clientName, int32_t code,
                        const char* detail, const ServerAttempts* tried);

// Logs FailureLine with severity ERROR and category RUNTIME.
void LogRequestFailure(const char* clientName, int32_t code, const char* detail,
                       const ServerAttempts* tried);
