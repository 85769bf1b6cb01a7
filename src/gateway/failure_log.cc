#include "gateway/failure_log.h"

#include <cstdio>

#include "client/mwsp_client.h"
#include "log/event_log.h"

namespace {

constexpr char kCut[] = "...";
constexpr size_t kCutLength = sizeof(kCut) - 1;

// Appends c as it goes between quotes: quote and backslash escaped,
// control bytes as \xNN.
void AppendEscapedByte(std::string* out, unsigned char c) {
  if (c == '"' || c == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(c));
  } else if (c < 0x20 || c == 0x7F) {
    char piece[5];
    std::snprintf(piece, sizeof piece, "\\x%02X", c);
    out->append(piece);
  } else {
    out->push_back(static_cast<char>(c));
  }
}

// Appends text escaped, at most limit bytes of it; a longer text is cut
// after the last byte whose whole escaped form still leaves room for
// "...", and ends in it. REQUIRES: limit >= 3.
void AppendBounded(std::string* out, const char* text, size_t limit) {
  if (text == nullptr) return;
  std::string escaped;
  size_t fits = 0;  // the escaped length up to which the cut may fall
  for (const char* p = text; *p != '\0'; ++p) {
    AppendEscapedByte(&escaped, static_cast<unsigned char>(*p));
    if (escaped.size() + kCutLength <= limit) fits = escaped.size();
    if (escaped.size() > limit) {
      escaped.resize(fits);
      escaped.append(kCut);
      break;
    }
  }
  out->append(escaped);
}

void AppendQuoted(std::string* out, const char* name, const char* text,
                  size_t limit) {
  out->append(name);
  out->append("=\"");
  AppendBounded(out, text, limit);
  out->push_back('"');
}

// "a,1 (Connection refused); b,2 (connected); and 3 more", within limit.
// Each server and cause has a share small enough that the first attempt
// always fits.
std::string ServerList(const ServerAttempts& tried, size_t limit) {
  constexpr size_t kServerShare = 100;
  constexpr size_t kCauseShare = 80;
  // Room kept for the count of what is not shown.
  constexpr size_t kMoreRoom = sizeof("; and 4294967295 more") - 1;
  std::string list;
  uint32_t shown = 0;
  for (const ServerAttempts::Attempt& attempt : tried.kept) {
    std::string piece;
    if (shown > 0) piece = "; ";
    AppendBounded(&piece, attempt.server.c_str(), kServerShare);
    piece += " (";
    AppendBounded(&piece,
                  attempt.cause.empty() ? "connected" : attempt.cause.c_str(),
                  kCauseShare);
    piece += ")";
    if (list.size() + piece.size() + kMoreRoom > limit) break;
    list += piece;
    ++shown;
  }
  if (shown < tried.total) {
    list += "; and " + std::to_string(tried.total - shown) + " more";
  }
  return list;
}

}  // namespace

std::string FailureLine(const char* clientName, int32_t code,
                        const char* detail, const ServerAttempts* tried) {
  std::string line = "request failed: ";
  AppendQuoted(&line, "client", clientName, kFailureClientLimit);
  line += " code=";
  line += std::to_string(code);
  line += ' ';
  AppendQuoted(&line, "detail", detail, kFailureDetailLimit);
  if (tried != nullptr && tried->total > 0) {
    line += " tried=\"";
    // The list is made of escaped pieces already.
    line += ServerList(*tried, kFailureServersLimit);
    line += '"';
  }
  return line;
}

void LogRequestFailure(const char* clientName, int32_t code, const char* detail,
                       const ServerAttempts* tried) {
  const std::string line = FailureLine(clientName, code, detail, tried);
  LogEvent(kSeverityError, kCategoryRuntime, "%s", line.c_str());
}
