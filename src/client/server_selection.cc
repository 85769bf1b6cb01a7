#include "client/server_selection.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "client/fixed_text.h"
#include "client/mwsp_client.h"
#include "client/server_health.h"
#include "client/user_reference.h"
#include "config/attribute.h"
#include "config/stanza.h"
#include "runtime/clock.h"
#include "wire/number_text.h"

namespace {

// The cookies that tell the server the client's name and the chosen server.
constexpr char kClientCookieName[] = "MarbleWickClient";
constexpr char kAffinityCookieName[] = "marblewick_cgiIP";

// ASCII letters compare without regard to case; other bytes as they are.
bool EqualNoCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

uint32_t gRotationCounter = 0;
SeedSource gSeedSource = nullptr;

uint32_t readSeed() {
  // The program's elapsed time starts near 0 in every gateway process, so
  // it would give nearly every request the same start; the system's clock
  // moves from one request to the next.
  return gSeedSource != nullptr
             ? gSeedSource()
             : static_cast<uint32_t>(MonotonicMilliseconds());
}

// Reads a number the way "%u" does, a value too large as 0xFFFFFFFF, into
// *out. Returns the position after it, or null, leaving *out alone, when no
// digit follows.
const char* scanUnsigned(const char* p, uint32_t* out) {
  const LenientNumber number = ReadLenientNumber(p, NumberOverflow::kCap);
  if (number.end != nullptr) *out = static_cast<uint32_t>(number.value);
  return number.end;
}

// Part i of the server list (empty for an empty part or none).
void entryAt(const Attribute& servers, uint32_t i, MwText* out) {
  out->clear();
  (void)servers.ValuePart(static_cast<int>(i), *out);
}

}  // namespace

uint32_t serverRetrySeconds(const Stanza& stanza) {
  constexpr uint32_t kDefault = 10;
  constexpr uint32_t kMost = 86400;
  MwText value;
  uint32_t seconds = kDefault;
  if (stanza.Get("SERVERRETRYSECONDS", value)) {
    (void)scanUnsigned(value.cStr(), &seconds);  // no number: the default
  }
  return seconds < kMost ? seconds : kMost;
}

uint32_t randomStartIndex(uint32_t seed, uint32_t n) {
  const uint32_t x = (seed * 214013u + 2531011u) >> 16;
  return (x & 0x7FFFu) % n;
}

void setSeedSource(SeedSource source) { gSeedSource = source; }

uint32_t rotationCounter() { return gRotationCounter; }

void setRotationCounter(uint32_t value) { gRotationCounter = value; }

bool parseServerEntry(const char* entry, ServerEntry* out,
                      ServerEntryFault* fault) {
  ServerEntryFault unused;
  if (fault == nullptr) fault = &unused;
  *fault = ServerEntryFault();
  if (out == nullptr) return false;
  out->tag[0] = out->host[0] = out->port[0] = '\0';
  if (entry != nullptr) {
    for (const char* p = entry; *p != '\0'; ++p) fault->commas += *p == ',';
  }
  char* const hostPort[] = {out->host, out->port};
  char* const tagHostPort[] = {out->tag, out->host, out->port};
  const char* const hostPortNames[] = {"host", "port"};
  const char* const tagHostPortNames[] = {"tag", "host", "port"};
  char* const* fields;
  const char* const* names;
  int fieldCount;
  if (entry != nullptr && fault->commas == 1) {
    fields = hostPort;
    names = hostPortNames;
    fieldCount = 2;
  } else if (entry != nullptr && fault->commas == 2) {
    fields = tagHostPort;
    names = tagHostPortNames;
    fieldCount = 3;
  } else {
    fault->kind = ServerEntryFault::kCommaCount;
    return false;
  }

  const char* p = entry;
  for (int i = 0; i < fieldCount; ++i) {
    const char* start = p;
    if (fieldCount == 3 && i == 2) {
      // The port of the tagged form is a word: blanks before it are
      // skipped and it ends at the next blank.
      while (IsWhiteSpace(*p, WhiteSpace::kC)) ++p;
      start = p;
      while (*p != '\0' && !IsWhiteSpace(*p, WhiteSpace::kC)) ++p;
    } else {
      while (*p != '\0' && *p != ',') ++p;
    }
    const size_t length = static_cast<size_t>(p - start);
    if (length == 0 || length >= ServerEntry::kFieldSize) {
      fault->kind = length == 0 ? ServerEntryFault::kEmptyField
                                : ServerEntryFault::kLongField;
      fault->field = names[i];
      if (length > 0) out->tag[0] = out->host[0] = out->port[0] = '\0';
      return false;
    }
    std::memcpy(fields[i], start, length);
    fields[i][length] = '\0';
    if (i + 1 < fieldCount) ++p;  // the comma
  }
  return true;
}

std::string serverEntryFaultText(const ServerEntryFault& fault) {
  switch (fault.kind) {
    case ServerEntryFault::kCommaCount:
      return std::to_string(fault.commas) +
             (fault.commas == 1 ? " comma" : " commas") +
             ": 1 (host,port) or 2 (tag,host,port) expected";
    case ServerEntryFault::kEmptyField:
      return std::string("empty ") + fault.field;
    case ServerEntryFault::kLongField:
      return std::string(fault.field) + " longer than " +
             std::to_string(ServerEntry::kFieldSize - 1) + " characters";
    default:
      return std::string();
  }
}

namespace {

// parseServerEntry; an entry that cannot be read is noted among the
// attempts with its fault.
bool readEntry(const char* entry, ServerEntry* parsed,
               ServerAttempts* attempts) {
  ServerEntryFault fault;
  if (parseServerEntry(entry, parsed, &fault)) return true;
  attempts->add(entry, serverEntryFaultText(fault).c_str());
  return false;
}

}  // namespace

bool MwspClient::connectEntry(const MwText& entry) {
  ServerEntry parsed;
  if (!readEntry(entry.cStr(), &parsed, &attempts_)) return false;
  return connectServer(parsed.host, parsed.port);
}

bool MwspClient::selectServer(RequestRecord* request, Stanza* stanza,
                              const MwText& clientName, bool singleRequest) {
  attempts_.clear();
  if (stanza == nullptr) return false;
  definitionName_.assign(clientName);

  Attribute servers;
  (void)stanza->GetAttribute("MARBLEWICK_SERVER", servers);  // none: empty
  servers.GetValue(serverEntry_);
  const uint32_t n = servers.ValuePartCount();

  // Every connection attempt leaves its result in the host's memory of
  // servers that are down; a server marked there is passed over.
  ServerHealth health(uint64_t{serverRetrySeconds(*stanza)} * 1000u,
                      serverHealth_);
  auto attempt = [&](const ServerEntry& entry) {
    const bool connected = connectServer(entry.host, entry.port);
    if (entry.host[0] != '\0') health.record(entry.host, entry.port, connected);
    return connected;
  };
  auto attemptEntry = [&](const MwText& entry) {
    ServerEntry parsed;
    return readEntry(entry.cStr(), &parsed, &attempts_) && attempt(parsed);
  };
  auto passedOver = [&](const ServerEntry& entry) {
    return health.consult(entry.host, entry.port) == HealthVerdict::kDown;
  };

  // A single server is always tried: with every server down, all are.
  if (!IsValidRequest(request) || n == 1) return attemptEntry(serverEntry_);
  // An empty list names no server to try.
  if (n == 0) return false;

  setAffinity_ = 1;
  MwText part;
  // Where an entry is parsed without a look at the result, a malformed one
  // leaves empty fields: no tag matches them, and an attempt fails as one
  // without a host.
  ServerEntry parsed;

  // A server forced by a query-string argument, matched by tag with the
  // letter case counting; without a match the last entry is used. No other
  // server is tried, and no affinity cookie is sent. It is tried whatever
  // the memory says: the link or the administrator asked for it.
  MwText forceName;
  if (stanza->Get("FORCE_SERVER_ARG_NAME", forceName) &&
      forceName.length() > 0) {
    MwText forced;
    getNamedValue(request->fields[RequestRecord::kQueryString].Value(),
                  forceName, forced, '&');
    if (forced.length() > 0) {
      copyFixed(affinityTag_, kAffinityTagSize, forced.cStr());
    }
    if (affinityTag_[0] != '\0') {
      setAffinity_ = 0;
      // A value longer than a tag can be matches no entry, rather than the
      // entry whose tag it begins with.
      const char* wanted = forced.length() > 0 ? forced.cStr() : affinityTag_;
      for (uint32_t i = 0; i < n; ++i) {
        entryAt(servers, i, &part);
        serverEntry_.assign(part);
        (void)parseServerEntry(part.cStr(), &parsed);
        if (parsed.tag[0] != '\0' && std::strcmp(parsed.tag, wanted) == 0) {
          break;
        }
      }
      return attempt(parsed);
    }
  }

  // Servers passed over because they are marked down; they are tried last,
  // in this order, when no other server connects.
  std::vector<uint32_t> deferred;
  std::vector<uint8_t> isDeferred(n, 0);
  auto defer = [&](uint32_t i) {
    if (isDeferred[i]) return;
    isDeferred[i] = 1;
    deferred.push_back(i);
  };

  // The server that the user reference names is tried first. One marked
  // down counts as failed at once, as its attempt would have.
  uint32_t lastFailed = n;  // none
  MwText referenceTag;
  MwText referenceAddress;
  MwText referencePort;
  if (readUserReference(request) &&
      decodeUserReference(&referenceTag, &referenceAddress, &referencePort)) {
    if (referenceTag.length() == 4) {
      for (uint32_t i = 0; i < n; ++i) {
        entryAt(servers, i, &part);
        if (part.length() == 0) continue;
        (void)parseServerEntry(part.cStr(), &parsed);
        if (!referenceTag.equalsNoCase(parsed.tag)) continue;
        lastFailed = i;
        if (passedOver(parsed)) {
          defer(i);
          continue;
        }
        copyFixed(affinityTag_, kAffinityTagSize, parsed.tag);
        if (attempt(parsed)) return true;
        affinityTag_[0] = '\0';
      }
    } else if (referenceAddress.length() > 0 && referencePort.length() > 0) {
      MwText key;
      key.format("%s,%s", referenceAddress.cStr(), referencePort.cStr());
      for (uint32_t i = 0; i < n; ++i) {
        entryAt(servers, i, &part);
        if (part.length() == 0) continue;
        if (std::strstr(part.cStr(), key.cStr()) == nullptr) continue;
        (void)parseServerEntry(part.cStr(), &parsed);
        affinityTag_[0] = '\0';
        lastFailed = i;
        if (passedOver(parsed)) {
          defer(i);
          continue;
        }
        if (attempt(parsed)) return true;
      }
    }
  }

  // Fail-over: every entry once, from a random start in a single-request
  // process, else from the rotation counter, which each pass advances so
  // that the next request begins after the entries this one used.
  std::vector<uint8_t> tried(n, 0);
  const uint32_t seed = singleRequest ? readSeed() : 0;
  for (uint32_t pass = 0; pass < n; ++pass) {
    uint32_t start;
    if (singleRequest) {
      start = randomStartIndex(seed, n);
    } else {
      start = gRotationCounter % n;
      gRotationCounter = (start + 1) % n;
    }
    uint32_t i = start;
    while (tried[i]) i = (i + 1) % n;
    tried[i] = 1;
    if (i == lastFailed) continue;
    entryAt(servers, i, &part);
    serverEntry_.assign(part);
    if (serverEntry_.length() == 0) continue;
    // A malformed entry fails without an attempt.
    if (!readEntry(part.cStr(), &parsed, &attempts_)) continue;
    if (passedOver(parsed)) {
      defer(i);
      continue;
    }
    if (attempt(parsed)) return true;
  }

  // No server that is up connected: now every server is down, and those
  // passed over are tried as well.
  for (uint32_t i : deferred) {
    entryAt(servers, i, &part);
    serverEntry_.assign(part);
    (void)parseServerEntry(part.cStr(), &parsed);
    if (attempt(parsed)) return true;
  }
  return false;
}

std::string withoutGatewayCookies(std::string_view cookies) {
  constexpr std::string_view kGatewayNames[] = {kClientCookieName,
                                                kAffinityCookieName};
  auto isBlank = [](char c) { return IsWhiteSpace(c, WhiteSpace::kBlank); };
  std::string kept;
  bool dropped = false;
  bool first = true;
  size_t start = 0;
  for (;;) {
    const size_t end = std::min(cookies.find(';', start), cookies.size());
    const std::string_view item = cookies.substr(start, end - start);
    std::string_view name = item.substr(0, item.find('='));
    while (!name.empty() && isBlank(name.front())) name.remove_prefix(1);
    while (!name.empty() && isBlank(name.back())) name.remove_suffix(1);
    bool gateway = false;
    for (std::string_view reserved : kGatewayNames) {
      gateway = gateway || EqualNoCase(name, reserved);
    }
    if (gateway) {
      dropped = true;
    } else {
      if (!first) kept += ';';
      kept.append(item);
      first = false;
    }
    if (end == cookies.size()) break;
    start = end + 1;
  }
  if (!dropped) return std::string(cookies);
  const size_t begin = kept.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  const size_t last = kept.find_last_not_of(" \t");
  return kept.substr(begin, last + 1 - begin);
}

void MwspClient::buildCookieHeader(RequestRecord* request, MwText* cookieText,
                                   MwText* affinityValue) {
  MwText cookies;
  MwText affinity;
  if (IsValidRequest(request)) {
    const MwText& incoming =
        request->cookies[RequestRecord::kCookieIncoming].Value();
    const std::string browser = withoutGatewayCookies(
        std::string_view(incoming.cStr(), incoming.length()));
    cookies.assign(browser.data(), static_cast<uint32_t>(browser.size()));
  }
  rewriteUserReference(cookies, ';');
  if (cookies.length() > 0) cookies.append("; ");
  cookies.append(kClientCookieName);
  cookies.append("=");
  cookies.append(definitionName_);

  if (setAffinity_ != 0) {
    if (strnlen(affinityTag_, kAffinityTagSize) == 4) {
      affinity.assign(affinityTag_);
    } else {
      uint32_t octets[4] = {0, 0, 0, 0};
      const char* p = serverAddress_;
      for (int i = 0; i < 4 && p != nullptr; ++i) {
        if (i > 0) {
          if (*p != '.') break;
          ++p;
        }
        p = scanUnsigned(p, &octets[i]);
      }
      uint32_t port = 0;
      (void)scanUnsigned(serverPort_, &port);  // no number: 0
      affinity.format("%02X%02X%02X%02X%04X", octets[0], octets[1], octets[2],
                      octets[3], port);
    }
    cookies.append("; ");
    cookies.append(kAffinityCookieName);
    cookies.append("=");
    cookies.append(affinity);
  }
  if (cookieText != nullptr) cookieText->assign(cookies);
  if (affinityValue != nullptr) affinityValue->assign(affinity);
}
