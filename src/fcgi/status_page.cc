/*
 * Renders a StatusSnapshot as the status page in one of three forms, chosen by a PageQuery read
 * from the request's query string. FormatStatus dispatches to FormatText, FormatJson or
 * FormatOpenMetrics. Each walks the same snapshot: pool figures first, then one section per
 * server, then one per worker in the text and JSON forms, only when full. Texts that come from
 * requests or configuration are made harmless in a way that fits each form: Shown for text, the
 * JSON library's replacing dump for JSON, and LabelValue for metrics. StatusContentType gives the
 * header that matches the chosen form.
 */
#include "status_page.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace mwfcgi {
namespace {

using Json = nlohmann::ordered_json;

// The length of the well-formed UTF-8 sequence at the start of text, 0 when
// it does not start with one.
size_t Utf8Sequence(std::string_view text) {
  // Callers pass non-empty text, since byte 0 is read unchecked; bytes from index 1 on are read
  // only after the size check below.
  const auto byte = [&](size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char first = byte(0);
  // ASCII is one byte. Otherwise the lead byte fixes both the length and the allowed range of the
  // second byte. For example, é as C3 A9: C3 gives length 2, and A9 lies in 80..BF, so the result
  // is 2.
  if (first < 0x80) return 1;
  size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads begin at C2.
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;   // no overlong forms
    if (first == 0xED) high = 0x9F;  // no surrogates
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    // Continuation bytes (80..BF), C0, C1 and F5..FF cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of text counts as invalid, so the caller escapes its lead byte
  // and then looks at the rest one byte at a time.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  // Bytes after the second only need to be continuation bytes.
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// Texts from requests and configuration as bytes of the page: control
// bytes and bytes that are no UTF-8 become \xNN, so that none can break a
// line or the page's character set.
std::string Shown(std::string_view text) {
  // Escapes one byte at a time and copies valid sequences whole, so a bad lead byte costs only
  // itself. For example, FF followed by C3 A9 shows as \xFF and then é.
  std::string shown;
  while (!text.empty()) {
    const size_t n = Utf8Sequence(text);
    const auto c = static_cast<unsigned char>(text[0]);
    // DEL and C0 controls, line feed and carriage return included, are escaped even though they
    // are valid UTF-8; a line feed becomes \x0A.
    if (n == 0 || c < 0x20 || c == 0x7F) {
      // Four characters plus the terminating NUL.
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", c);
      shown += escape;
      text.remove_prefix(1);
    } else {
      shown.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return shown;
}

// Seconds with their milliseconds, "1714550000.123".
std::string Seconds(int64_t ms) {
  // Milliseconds are padded to three digits: 1714550400005 gives 1714550400.005.
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%03lld",
                static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

// Whole seconds, truncated: 125999 ms gives 125. A wall clock at or behind the start gives 0
// rather than a negative age.
int64_t SecondsSince(int64_t fromWallMs, int64_t nowWallMs) {
  return nowWallMs > fromWallMs ? (nowWallMs - fromWallMs) / 1000 : 0;
}

// Every state other than kBusy reads as idle.
const char* StateName(WorkerState state) {
  return state == WorkerState::kBusy ? "busy" : "idle";
}

// kUnknown, and any value not named, falls through to unknown.
const char* HealthName(ServerHealthState health) {
  switch (health) {
    case ServerHealthState::kUp:
      return "up";
    case ServerHealthState::kDown:
      return "down";
    case ServerHealthState::kOff:
      return "off";
    default:
      return "unknown";
  }
}

// --- plain text ---

constexpr char kSectionLine[] = "\n************************\n";

// Pads so that values start in column 22. For example, client takes 6 bytes plus the colon, so 15
// spaces follow. A name of 21 bytes or more still gets one space, so a colon and at least one
// space always separate name and value.
void Line(std::string* out, std::string_view name, std::string_view value) {
  constexpr size_t kColumn = 22;
  out->append(name);
  out->push_back(':');
  out->append(name.size() + 1 < kColumn ? kColumn - name.size() - 1 : 1, ' ');
  out->append(value);
  out->push_back('\n');
}

// The numeric overloads only turn the value into decimal text; which one a field takes follows its
// type.
void Line(std::string* out, std::string_view name, int64_t value) {
  Line(out, name, std::to_string(value));
}

void Line(std::string* out, std::string_view name, uint64_t value) {
  Line(out, name, std::to_string(value));
}

// Texts from requests and configuration go through Shown, so none can start a line of its own;
// numbers and fixed names are written as they are.
std::string FormatText(const StatusSnapshot& status, bool full) {
  const PoolView& pool = status.pool;
  std::string out;
  Line(&out, "client", Shown(status.client));
  Line(&out, "start time", IsoTime(pool.startWallMs));
  Line(&out, "start since", SecondsSince(pool.startWallMs, status.nowWallMs));
  Line(&out, "accepted requests", pool.accepted);
  for (size_t i = 0; i < kOutcomeCount; ++i) {
    Line(&out, "outcome " + std::to_string(OutcomeCode(i)), pool.outcomes[i]);
  }
  // A negative listen queue figure means it is not known, and its line is left out; the same holds
  // for the two figures below.
  if (pool.listenQueue >= 0) Line(&out, "listen queue", pool.listenQueue);
  if (pool.maxListenQueue >= 0) {
    Line(&out, "max listen queue", pool.maxListenQueue);
  }
  if (pool.listenQueueLimit >= 0) {
    Line(&out, "listen queue len", pool.listenQueueLimit);
  }
  Line(&out, "idle workers", uint64_t{pool.idle});
  Line(&out, "busy workers", uint64_t{pool.busy});
  Line(&out, "total workers", uint64_t{pool.total});
  Line(&out, "worker limit", uint64_t{pool.workerLimit});
  Line(&out, "max busy workers", uint64_t{pool.maxBusy});
  Line(&out, "all workers busy", pool.allBusy);
  // This line only explains why no server sections follow; the loop below still prints whatever
  // servers holds.
  if (!status.definitionLoaded) {
    Line(&out, "servers", "not known (no client definition loaded)");
  }
  for (const ServerStatus& server : status.servers) {
    out += kSectionLine;
    Line(&out, "server", uint64_t{server.index});
    Line(&out, "entry", Shown(server.entry));
    // An entry that could not be read has no health or counts to show, only its fault.
    if (!server.valid) {
      Line(&out, "fault", Shown(server.fault));
      continue;
    }
    Line(&out, "health", HealthName(server.health));
    // Down time and retry delay are only given while the server is marked down.
    if (server.health == ServerHealthState::kDown) {
      Line(&out, "down since", IsoTime(server.downSinceWallMs));
      Line(&out, "retry in ms", server.retryInMs);
    }
    Line(&out, "served", server.counts.served);
    Line(&out, "failed", server.counts.failed);
    // A failedAtMs of 0 or less leaves out both failure lines.
    if (server.counts.failedAtMs > 0) {
      Line(&out, "last failure", IsoTime(server.counts.failedAtMs));
      Line(&out, "last failure cause", Shown(server.counts.cause));
    }
  }
  // Without full the page ends after the servers.
  if (!full) return out;
  for (const WorkerView& worker : pool.workers) {
    out += kSectionLine;
    Line(&out, "pid", worker.pid);
    Line(&out, "state", StateName(worker.state));
    Line(&out, "requests", worker.requests);
    // A worker that has taken no request shows only its pid, state and request count.
    if (!worker.haveRequest) continue;
    Line(&out, "request method", Shown(worker.method));
    Line(&out, "request path", Shown(worker.path));
    Line(&out, "request duration ms", worker.durationMs);
    // inFlight is checked before outcome, since a request still running has no code yet.
    Line(&out, "request outcome",
         worker.inFlight ? std::string("in progress")
                         : std::to_string(worker.outcome));
  }
  return out;
}

// --- JSON ---

std::string FormatJson(const StatusSnapshot& status, bool full) {
  // Holds the same figures in the same order as the text form, but raw. Strings skip Shown, times
  // are whole seconds since 1970 (ms / 1000) rather than ISO text, and definition_loaded is a
  // field of its own. ordered_json keeps keys in insertion order.
  const PoolView& pool = status.pool;
  Json page;
  page["client"] = status.client;
  page["start_time"] = pool.startWallMs / 1000;
  page["start_since"] = SecondsSince(pool.startWallMs, status.nowWallMs);
  page["accepted_requests"] = pool.accepted;
  // Keys are the outcome codes as strings, since JSON object keys must be strings.
  Json outcomes = Json::object();
  for (size_t i = 0; i < kOutcomeCount; ++i) {
    outcomes[std::to_string(OutcomeCode(i))] = pool.outcomes[i];
  }
  page["outcomes"] = outcomes;
  // Unknown listen queue figures are marked by an absent key, not by null or -1.
  if (pool.listenQueue >= 0) page["listen_queue"] = pool.listenQueue;
  if (pool.maxListenQueue >= 0) page["max_listen_queue"] = pool.maxListenQueue;
  if (pool.listenQueueLimit >= 0) {
    page["listen_queue_len"] = pool.listenQueueLimit;
  }
  page["idle_workers"] = pool.idle;
  page["busy_workers"] = pool.busy;
  page["total_workers"] = pool.total;
  page["worker_limit"] = pool.workerLimit;
  page["max_busy_workers"] = pool.maxBusy;
  page["all_workers_busy"] = pool.allBusy;
  page["definition_loaded"] = status.definitionLoaded;
  Json servers = Json::array();
  for (const ServerStatus& server : status.servers) {
    Json entry;
    entry["index"] = server.index;
    entry["entry"] = server.entry;
    // An invalid entry carries only index, entry and fault, as in the text form.
    if (!server.valid) {
      entry["fault"] = server.fault;
      servers.push_back(entry);
      continue;
    }
    entry["tag"] = server.tag;
    entry["host"] = server.host;
    entry["port"] = server.port;
    entry["health"] = HealthName(server.health);
    if (server.health == ServerHealthState::kDown) {
      entry["down_since"] = server.downSinceWallMs / 1000;
      entry["retry_in_ms"] = server.retryInMs;
    }
    entry["served"] = server.counts.served;
    entry["failed"] = server.counts.failed;
    if (server.counts.failedAtMs > 0) {
      entry["last_failure"] = server.counts.failedAtMs / 1000;
      entry["last_failure_cause"] = server.counts.cause;
    }
    servers.push_back(entry);
  }
  page["servers"] = servers;
  if (full) {
    Json workers = Json::array();
    for (const WorkerView& worker : pool.workers) {
      Json entry;
      entry["pid"] = worker.pid;
      entry["state"] = StateName(worker.state);
      entry["requests"] = worker.requests;
      if (worker.haveRequest) {
        entry["request_method"] = worker.method;
        entry["request_path"] = worker.path;
        entry["request_duration_ms"] = worker.durationMs;
        // null marks a request still in progress; a finished one shows its outcome code.
        entry["request_outcome"] =
            worker.inFlight ? Json(nullptr) : Json(worker.outcome);
      }
      workers.push_back(entry);
    }
    page["workers"] = workers;
  }
  // Bytes that are no UTF-8 (a path cut inside a character, a name in
  // another encoding) become U+FFFD rather than an invalid document.
  return page.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

// --- OpenMetrics ---

// A label value: backslash, double quote and line feed escaped, other
// control bytes and bytes that are no UTF-8 replaced by "?".
std::string LabelValue(std::string_view text) {
  // Unlike Shown, a line feed gets the \n escape the metrics format defines, and other bad bytes
  // collapse to ? with no hex. For example, a"b followed by a carriage return becomes a\"b?.
  std::string value;
  while (!text.empty()) {
    const size_t n = Utf8Sequence(text);
    const char c = text[0];
    if (c == '\\' || c == '"') {
      value += '\\';
      value += c;
    } else if (c == '\n') {
      value += "\\n";
    } else if (n == 0 || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      value += '?';
    } else {
      // Valid multi-byte sequences and printable ASCII are copied whole and skip the one-byte
      // advance below.
      value.append(text.substr(0, n));
      text.remove_prefix(n);
      continue;
    }
    // Every escaped or replaced case consumes exactly one byte.
    text.remove_prefix(1);
  }
  return value;
}

// Builds the exposition text in out_. Family writes a family's TYPE and HELP lines and sets the
// name that the following Samples use. Calls must therefore go Family, then its Samples, then the
// next Family, with Finish last.
class Metrics {
 public:
  // The client label is escaped once here and put first in every sample.
  explicit Metrics(const std::string& client)
      : client_("client=\"" + LabelValue(client) + "\"") {}

  // A family's descriptors; its samples follow.
  void Family(const char* name, const char* type, const char* help) {
    family_ = name;
    // Counter samples get the _total suffix that the format requires; the family name in TYPE and
    // HELP stays bare.
    counter_ = std::string_view(type) == "counter";
    out_ += std::string("# TYPE ") + name + " " + type + "\n";
    out_ += std::string("# HELP ") + name + " " + help + "\n";
  }
  // A sample of the family: more holds labels after the client's
  // (",name=\"value\"...").
  void Sample(const std::string& value, const std::string& more = "") {
    out_ += family_;
    if (counter_) out_ += "_total";
    // For example, Family with mwfcgi_requests and counter, then Sample("3"), writes
    // mwfcgi_requests_total{client="shop"} 3.
    out_ += "{" + client_ + more + "} " + value + "\n";
  }
  // Returns the text with the # EOF line the format requires at its end; out_ itself is not
  // changed.
  std::string Finish() { return out_ + "# EOF\n"; }

 private:
  std::string client_;
  std::string family_;
  bool counter_ = false;
  std::string out_;
};

// Gives one extra label with a leading comma, ready to follow the client label: Label("code",
// "602") gives ,code="602".
std::string Label(const char* name, std::string_view value) {
  return std::string(",") + name + "=\"" + LabelValue(value) + "\"";
}

// Workers are left out whatever full says. Families are written once each, in a fixed order. A
// pool family whose condition fails is left out entirely, while a server family with no matching
// server keeps its TYPE and HELP lines and has no samples.
std::string FormatOpenMetrics(const StatusSnapshot& status) {
  const PoolView& pool = status.pool;
  Metrics m(status.client);
  m.Family("mwfcgi_start_time_seconds", "gauge",
           "When the master process started, in seconds since 1970.");
  // The start time keeps its milliseconds as a fraction, unlike the JSON form.
  m.Sample(Seconds(pool.startWallMs));
  m.Family("mwfcgi_uptime_seconds", "gauge",
           "Seconds since the master process started.");
  m.Sample(std::to_string(SecondsSince(pool.startWallMs, status.nowWallMs)));
  m.Family("mwfcgi_requests", "counter",
           "Requests accepted (status and ping requests are not counted).");
  m.Sample(std::to_string(pool.accepted));
  m.Family("mwfcgi_request_outcomes", "counter",
           "Requests finished, by outcome: 0 answered, else the error code.");
  // One sample per outcome code, zero counts included.
  for (size_t i = 0; i < kOutcomeCount; ++i) {
    m.Sample(std::to_string(pool.outcomes[i]),
             Label("code", std::to_string(OutcomeCode(i))));
  }
  m.Family("mwfcgi_workers", "gauge", "Worker processes, by state.");
  m.Sample(std::to_string(pool.busy), Label("state", "busy"));
  m.Sample(std::to_string(pool.idle), Label("state", "idle"));
  m.Family("mwfcgi_workers_limit", "gauge",
           "Worker processes configured (--workers).");
  m.Sample(std::to_string(pool.workerLimit));
  m.Family("mwfcgi_workers_busy_max", "gauge",
           "The most workers seen busy at once.");
  m.Sample(std::to_string(pool.maxBusy));
  m.Family("mwfcgi_all_workers_busy", "counter",
           "Requests that began with every worker busy.");
  m.Sample(std::to_string(pool.allBusy));
  if (pool.listenQueue >= 0) {
    m.Family("mwfcgi_listen_queue", "gauge",
             "Connections waiting in the listen queue.");
    m.Sample(std::to_string(pool.listenQueue));
  }
  if (pool.maxListenQueue >= 0) {
    m.Family("mwfcgi_listen_queue_max", "gauge",
             "The longest listen queue sampled.");
    m.Sample(std::to_string(pool.maxListenQueue));
  }
  if (pool.listenQueueLimit >= 0) {
    m.Family("mwfcgi_listen_queue_limit", "gauge",
             "The listen queue's limit (backlog).");
    m.Sample(std::to_string(pool.listenQueueLimit));
  }
  // Each family's samples stay together: one pass over the servers each.
  auto serverLabels = [](const ServerStatus& server) {
    return Label("index", std::to_string(server.index)) +
           Label("server", server.entry);
  };
  // Invalid entries, and servers whose health is kOff or kUnknown, give no up or down figure.
  auto known = [](const ServerStatus& server) {
    return server.valid && (server.health == ServerHealthState::kUp ||
                            server.health == ServerHealthState::kDown);
  };
  m.Family("mwfcgi_server_up", "gauge",
           "1 unless the host's memory of servers marks the server down.");
  for (const ServerStatus& server : status.servers) {
    if (!known(server)) continue;
    m.Sample(server.health == ServerHealthState::kUp ? "1" : "0",
             serverLabels(server));
  }
  m.Family("mwfcgi_server_down_since_seconds", "gauge",
           "Since when a server is marked down, in seconds since 1970.");
  for (const ServerStatus& server : status.servers) {
    if (!known(server) || server.health != ServerHealthState::kDown) continue;
    m.Sample(Seconds(server.downSinceWallMs), serverLabels(server));
  }
  m.Family("mwfcgi_server_requests", "counter",
           "Requests by server: served (answered) or failed there.");
  for (const ServerStatus& server : status.servers) {
    // Every valid server gets both result samples, zeros included.
    if (!server.valid) continue;
    m.Sample(std::to_string(server.counts.served),
             serverLabels(server) + Label("result", "served"));
    m.Sample(std::to_string(server.counts.failed),
             serverLabels(server) + Label("result", "failed"));
  }
  m.Family("mwfcgi_server_last_failure_seconds", "gauge",
           "When a request last failed on the server, in seconds since 1970.");
  for (const ServerStatus& server : status.servers) {
    // Servers with no recorded failure time get no sample.
    if (!server.valid || server.counts.failedAtMs <= 0) continue;
    m.Sample(Seconds(server.counts.failedAtMs), serverLabels(server));
  }
  return m.Finish();
}

}  // namespace

// Splits on & and drops any =value, so full=1&json= yields the words full and json. Format words
// overwrite one another, so the last one wins, and full can only be switched on.
PageQuery ReadPageQuery(std::string_view query) {
  PageQuery page;
  while (!query.empty()) {
    // find returns npos on the last word, and min turns that into the end of the query.
    const size_t end = std::min(query.find('&'), query.size());
    std::string_view word = query.substr(0, end);
    // When there is no =, find returns npos and substr keeps the whole word.
    word = word.substr(0, word.find('='));
    if (word == "json") {
      page.format = PageFormat::kJson;
    } else if (word == "openmetrics" || word == "prometheus") {
      page.format = PageFormat::kOpenMetrics;
    } else if (word == "text") {
      page.format = PageFormat::kText;
    } else if (word == "full") {
      page.full = true;
    }
    // Skips the & as well. On the last word end equals size, so the query empties and the loop
    // ends. Empty words from && or a trailing & match no word.
    query.remove_prefix(end < query.size() ? end + 1 : end);
  }
  return page;
}

// The OpenMetrics form takes no full flag, and any other format value falls back to text.
std::string FormatStatus(const StatusSnapshot& status, const PageQuery& query) {
  switch (query.format) {
    case PageFormat::kJson:
      return FormatJson(status, query.full);
    case PageFormat::kOpenMetrics:
      return FormatOpenMetrics(status);
    default:
      return FormatText(status, query.full);
  }
}

// Each body's type must match the form FormatStatus chose, including the fallback to text.
const char* StatusContentType(PageFormat format) {
  switch (format) {
    case PageFormat::kJson:
      return "application/json";
    case PageFormat::kOpenMetrics:
      return "application/openmetrics-text; version=1.0.0; charset=utf-8";
    default:
      return "text/plain; charset=utf-8";
  }
}

// Truncates to whole seconds before splitting into a date and a time of day: 951782400999 gives
// 2000-02-29T00:00:00Z, with the 999 ms dropped.
std::string IsoTime(int64_t wallMs) {
  using namespace std::chrono;
  const sys_seconds at{seconds{wallMs / 1000}};
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{at - day};
  char text[32];
  std::snprintf(
      text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
      static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
      static_cast<int>(time.minutes().count()),
      static_cast<int>(time.seconds().count()));
  return text;
}

}  // namespace mwfcgi
