#pragma once

#include <cstdint>
#include <string>
#include <string_view>

class Stanza;

// The server list of a client and the choice among its entries: the
// reading of one entry, process-wide state of the fail-over order between
// requests and its start rule, the retry period of servers that are down
// and the cookies the gateway sends itself. The selection itself is
// MwspClient::selectServer, defined in server_selection.cc with
// connectEntry and buildCookieHeader.

// The start index of the fail-over in single-request mode: the low 15 bits
// of the seed's linear-congruential successor (x * 214013 + 2531011, top 16
// bits) modulo n. REQUIRES: n > 0.
uint32_t randomStartIndex(uint32_t seed, uint32_t n);

// What seeds the random start: by default (null) the monotonic clock's
// milliseconds, cut to 32 bits, which move from one request to the next.
// The seed is no measure of time, so a test fixes it with a source of its
// own, whatever it does to the clock (SetMonotonicClockForTest).
using SeedSource = uint32_t (*)();
void setSeedSource(SeedSource source);

// The rotation counter that spreads the requests of a long-lived process
// over the servers. A plain integer, read and advanced without a lock.
uint32_t rotationCounter();
void setRotationCounter(uint32_t value);

// The retry period of a client's memory of servers that are down, in
// seconds: its SERVERRETRYSECONDS read as "%u" reads it, at most 86400, or 10
// when the key is missing or holds no number. 0 turns the memory off.
uint32_t serverRetrySeconds(const Stanza& stanza);

// The browser's cookie text without the cookies the gateway sends the
// server itself, MarbleWickClient and marblewick_cgiIP: a browser's own
// would reach the server ahead of the gateway's. A cookie is the text
// between two ";"; its name is what comes before its first "=" (all of it
// without one), blanks around it left out, compared without regard to ASCII
// letter case. The other cookies keep their bytes and the ";" between
// them; blanks left at either end are dropped. Without such a cookie the
// text comes back as it is.
std::string withoutGatewayCookies(std::string_view cookies);

// A server entry taken apart: "host,port" or "tag,host,port". Fields hold
// at most 31 characters.
struct ServerEntry {
  static constexpr uint32_t kFieldSize = 32;
  char tag[kFieldSize];
  char host[kFieldSize];
  char port[kFieldSize];
};
// Why parseServerEntry refused an entry.
struct ServerEntryFault {
  enum Kind { kNone, kCommaCount, kEmptyField, kLongField };
  Kind kind = kNone;
  const char* field = nullptr;  // "tag", "host" or "port" for a field fault
  int commas = 0;               // the commas of the entry
};
// True when every field of the entry's form was read. The form is told by
// the number of commas (1: host,port; 2: tag,host,port). An empty field
// stops the reading, leaving it and the fields after it empty. Another
// number of commas, or a field longer than 31 characters, gives false with
// every field empty. When fault is given it says why an entry was refused.
bool parseServerEntry(const char* entry, ServerEntry* out,
                      ServerEntryFault* fault = nullptr);
// What is wrong with an entry, as "2 commas: 1 or 2 expected", "empty
// host" or "tag longer than 31 characters"; empty for kNone.
std::string serverEntryFaultText(const ServerEntryFault& fault);
