#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "status_board.h"

// The status page's contents and its three forms: plain text, JSON and the
// OpenMetrics text format (which Prometheus reads). Made from a snapshot,
// so that the forms hold the same figures and tests can give any.
namespace mwfcgi {

// What the host-wide memory of servers that are down says of a server.
enum class ServerHealthState {
  kUp,       // not marked
  kDown,     // marked down since downSinceWallMs
  kOff,      // the client keeps no such memory (SERVERRETRYSECONDS=0)
  kUnknown,  // the memory could not be read (its file, or none set)
};

// One entry of the client's MARBLEWICK_SERVER, as listed.
struct ServerStatus {
  uint32_t index = 0;
  std::string entry;  // as written, cut to 64 bytes
  bool valid = false;
  std::string fault;  // why the entry cannot be read, when not valid
  std::string tag;
  std::string host;
  std::string port;
  ServerHealthState health = ServerHealthState::kUnknown;
  int64_t downSinceWallMs = 0;
  // While down: how long until a request tries it again (0: the next one).
  int64_t retryInMs = 0;
  ServerCountView counts;
};

struct StatusSnapshot {
  std::string client;
  int64_t nowWallMs = 0;
  PoolView pool;
  // False when no client definition is loaded: no server list to show.
  bool definitionLoaded = false;
  std::vector<ServerStatus> servers;
};

enum class PageFormat { kText, kJson, kOpenMetrics };

struct PageQuery {
  PageFormat format = PageFormat::kText;
  bool full = false;  // one section per worker
};

// Reads the query string: words separated by "&", each alone or with
// "=value" (ignored): "json", "openmetrics" (or "prometheus") and "text"
// choose the form, the last one given counting; "full" adds the workers.
// Other words are ignored.
PageQuery ReadPageQuery(std::string_view query);

// The page in each form, and the content type that goes with it. The
// OpenMetrics form leaves the workers out whatever full says: their paths
// are no labels for a metrics store.
std::string FormatStatus(const StatusSnapshot& status, const PageQuery& query);
const char* StatusContentType(PageFormat format);

// A time as "2024-05-01T10:00:00Z" (UTC, whole seconds).
std::string IsoTime(int64_t wallMs);

}  // namespace mwfcgi
