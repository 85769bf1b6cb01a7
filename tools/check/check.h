#pragma once

#include <cstdint>
#include <string>
#include <vector>

// mwcgi-check: reads clients.ini the way the gateway does, without ever
// writing it, and reports what the gateway would make of each client: its
// stanza, its servers, its options, and what is wrong with them; with a
// probe, whether each server answers.

namespace check {

enum class ProbeMode {
  kNone,
  kConnect,  // the gateway's connect step with its time-out
  kRequest,  // the connect step, then one minimal conversation
};

struct Options {
  // Where clients.ini is; empty: where the gateway looks
  // (MARBLEWICK_CONFIG_DIR, else the directory fixed at build time).
  std::string configDir;
  ProbeMode probe = ProbeMode::kNone;
  // The most one probe of a server takes, its connect step and its
  // conversation together.
  uint32_t probeTimeoutMs = kDefaultProbeTimeoutMs;
  static constexpr uint32_t kDefaultProbeTimeoutMs = 30000;
  static constexpr uint32_t kMaxProbeTimeoutSeconds = 3600;
  bool json = false;
  // The clients to report; none: every client of the index.
  std::vector<std::string> clients;
  bool help = false;
  bool version = false;
};

// Parses the command line (argv[0] is the program). False with a message in
// *error for an unknown option, a missing or malformed value.
bool ParseOptions(int argc, const char* const* argv, Options* out,
                  std::string* error);

// Usage text, for --help and after a bad command line.
extern const char kUsage[];

enum class Severity { kWarning, kError };

// Something wrong, with the line of clients.ini it concerns (0: none).
struct Problem {
  Severity severity;
  uint32_t line;
  std::string message;
};

struct ProbeResult {
  bool connected = false;
  double connectMs = 0;
  // Why the connection or the conversation failed; empty when it did not.
  std::string error;
  // --probe=request: the conversation and what came back.
  bool answered = false;  // the answer arrived whole
  std::string statusLine;
  double answerMs = 0;  // from sending the request to the header block
  double totalMs = 0;   // from the connect step to the end of the answer
  // The header blocks as they came, cut after kKeptHeaderBytes: however
  // much a server sends, the probe keeps little. The sizes count it all.
  static constexpr size_t kKeptHeaderBytes = 64u << 10;
  std::string header;
  uint64_t headerBytes = 0;
  uint64_t bodyBytes = 0;
  uint32_t chunks = 0;
  // Files the server asked for; the probe refuses to send them. The first
  // kKeptFileRequests are kept, the rest only counted: a server that asks
  // again and again cannot grow the report until the time-out. Each path is
  // cut after kKeptPathBytes.
  static constexpr size_t kKeptFileRequests = 32;
  static constexpr size_t kKeptPathBytes = 4096;
  std::vector<std::string> fileRequests;
  uint64_t fileRequestsNotKept = 0;
};

struct ServerReport {
  uint32_t position = 0;  // 1-based place in the list
  std::string entry;      // as written
  bool parsed = false;
  std::string tag, host, port;
  std::vector<Problem> problems;
  bool probed = false;
  ProbeResult probe;
};

// A key of the client stanza that the gateway reads, with what it makes of
// it.
struct SettingReport {
  std::string key;
  bool present = false;
  std::string value;
  std::string meaning;  // "30000 ms", "default 10", "exists, readable"
};

struct ClientReport {
  std::string name;  // as named on the command line or in the index
  bool found = false;
  std::string stanzaName;
  uint32_t line = 0;  // the stanza's header
  struct Attr {
    std::string key;
    std::string value;
    uint32_t line;
  };
  std::vector<Attr> stanza;
  // Where the server list comes from: "MARBLEWICK_SERVER", or
  // "MARBLEWICK_HOST and MARBLEWICK_PORT" when the gateway builds it.
  std::string serverSource;
  std::string serverList;
  std::vector<ServerReport> servers;
  std::vector<SettingReport> settings;
  std::vector<Problem> problems;
};

struct FileReport {
  std::string path;
  bool read = false;
  uint64_t size = 0;
  std::string user;  // whose permissions the checks used
  bool hasIndex = false;
  uint32_t indexLine = 0;
  std::vector<Problem> problems;
};

struct Report {
  FileReport file;
  std::vector<ClientReport> clients;
  int errors = 0;
  int warnings = 0;
};

// Reads the file and checks the clients; probes their servers as the
// options ask. Never writes or creates anything.
Report CheckConfiguration(const Options& options);

// Connects to host and port with the gateway's own connect step and, for
// kRequest, holds one minimal conversation as the client clientName,
// waiting at most ioTimeoutMs for each transfer and giving up, with an
// error, once timeoutMs have passed since the start.
ProbeResult ProbeServer(const std::string& host, const std::string& port,
                        ProbeMode mode, const std::string& clientName,
                        uint32_t ioTimeoutMs, uint32_t timeoutMs);

// The report for people, and as one JSON object for scripts.
std::string FormatText(const Report& report);
std::string FormatJson(const Report& report);

// 0 when nothing worse than a warning was found, 1 otherwise.
int ExitStatus(const Report& report);

// Platform services (check_posix.cc).
// Makes dir the configuration directory for this process's lookups.
void UseConfigDirectory(const std::string& dir);
// The name (or number) of the user this process runs as.
std::string CurrentUserName();

}  // namespace check
