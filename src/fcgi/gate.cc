/*
 * Screens a connection before libfcgi sees it. ParseAllowList splits the --allow text on commas
 * into networks through ParseOneNet, and IsAllowed tests a peer against each of them with
 * PrefixMatches on its leading bits. CheckRequestHead walks the records from the begin record to
 * the empty parameters record. It gathers the parameter content so that PairsAreWhole can check
 * the length prefixes once all of it has come. LogThrottle keeps the last logged time and a count
 * of the events held back since.
 */
#include "gate.h"

#include <arpa/inet.h>

#include <cstring>

#include "wire/number_text.h"

namespace mwfcgi {
namespace {

// A record header is the version, the type, a two-byte request id, a two-byte content length, the
// padding length and one reserved byte.
constexpr size_t kRecordHeader = 8;
constexpr uint8_t kVersion = 1;
constexpr uint8_t kBeginRequest = 1;
constexpr uint8_t kParams = 4;
constexpr uint16_t kResponder = 1;
constexpr size_t kBeginBody = 8;

bool ParseOneNet(std::string text, AllowedNet* net, std::string* error) {
  const std::string given = text;
  uint64_t bits = 0;
  bool prefixGiven = false;
  const size_t slash = text.find('/');
  std::string prefix;
  if (slash != std::string::npos) {
    prefix = text.substr(slash + 1);
    text.resize(slash);
    prefixGiven = true;
  }
  // Brackets come off only as a pair: "[fe80::1]" becomes "fe80::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  if (inet_pton(AF_INET, text.c_str(), net->address) == 1) {
    net->v6 = false;
  } else if (inet_pton(AF_INET6, text.c_str(), net->address) == 1) {
    net->v6 = true;
  } else {
    *error = "--allow: \"" + given + "\" is not an IPv4 or IPv6 address";
    return false;
  }
  const uint32_t most = net->v6 ? 128 : 32;
  if (prefixGiven &&
      (ReadWholeNumber(prefix, 10, most, &bits) != WholeNumber::kRead)) {
    *error = "--allow: the prefix of \"" + given + "\" is not 0 to " +
             std::to_string(most);
    return false;
  }
  net->prefixBits = prefixGiven ? static_cast<uint32_t>(bits) : most;
  return true;
}

bool PrefixMatches(const uint8_t* a, const uint8_t* b, uint32_t bits) {
  const size_t whole = bits / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const uint32_t rest = bits % 8;
  if (rest == 0) return true;
  const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// The length of one name or value: one byte below 128, else four with the
// top bit set. 0 when the stream ends inside it.
size_t ReadPairLength(const std::string& s, size_t* at, uint32_t* length) {
  if (*at >= s.size()) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + *at;
  if ((p[0] & 0x80) == 0) {
    *length = p[0];
    *at += 1;
    return 1;
  }
  // The four-byte form needs all four of its bytes still in the stream.
  if (s.size() - *at < 4) return 0;
  *length = (uint32_t{p[0] & 0x7Fu} << 24) | (uint32_t{p[1]} << 16) |
            (uint32_t{p[2]} << 8) | p[3];
  *at += 4;
  return 4;
}

// True when the parameter stream is whole name-value pairs.
bool PairsAreWhole(const std::string& stream) {
  size_t at = 0;
  while (at < stream.size()) {
    uint32_t name = 0;
    uint32_t value = 0;
    if (ReadPairLength(stream, &at, &name) == 0 ||
        ReadPairLength(stream, &at, &value) == 0) {
      return false;
    }
    // Summed in 64 bits so that two lengths near 2^32 cannot wrap past the check.
    if (uint64_t{name} + value > stream.size() - at) return false;
    at += name + value;
  }
  return true;
}

}  // namespace

bool ParseAllowList(const std::string& text, AllowList* out,
                    std::string* error) {
  AllowList list;
  // Only the exact lower-case word counts; "ANY" goes to the address parser and fails.
  if (text == "any") {
    list.any = true;
    *out = list;
    return true;
  }
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item = text.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    if (item.empty()) {
      *error = "--allow wants ADDR[/BITS][,ADDR[/BITS]...] or any";
      return false;
    }
    AllowedNet net;
    if (!ParseOneNet(item, &net, error)) return false;
    list.nets.push_back(net);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  *out = list;
  return true;
}

AllowList LoopbackOnly() {
  AllowList list;
  AllowedNet v4;
  v4.address[0] = 127;
  v4.prefixBits = 8;
  AllowedNet v6;
  v6.v6 = true;
  v6.address[15] = 1;
  v6.prefixBits = 128;
  list.nets = {v4, v6};
  return list;
}

bool IsAllowed(const AllowList& list, const uint8_t* address, size_t size) {
  if (list.any) return true;
  // These are the first 12 bytes of ::ffff:a.b.c.d. After them, the last four bytes are compared
  // as IPv4, and only against IPv4 entries.
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  bool v6 = size == 16;
  if (v6 && std::memcmp(address, kMapped, sizeof kMapped) == 0) {
    address += sizeof kMapped;
    v6 = false;
  } else if (!v6 && size != 4) {
    return false;
  }
  for (const AllowedNet& net : list.nets) {
    if (net.v6 == v6 && PrefixMatches(net.address, address, net.prefixBits)) {
      return true;
    }
  }
  return false;
}

std::string AddressText(const uint8_t* address, size_t size) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (size == 4 || size == 16) {
    inet_ntop(size == 4 ? AF_INET : AF_INET6, address, text, sizeof text);
  }
  return text;
}

Head CheckRequestHead(const uint8_t* bytes, size_t n, size_t limit) {
  size_t at = 0;
  uint16_t requestId = 0;
  std::string params;
  for (bool first = true;; first = false) {
    // The next header would start at or past the limit.
    if (at >= limit) return Head::kTooLarge;
    if (n - at < kRecordHeader) {
      // If the header is cut short with the limit's worth of bytes already in, the head cannot end
      // within the limit.
      return n >= limit ? Head::kTooLarge : Head::kIncomplete;
    }
    const uint8_t* h = bytes + at;
    const uint8_t type = h[1];
    const uint16_t id = static_cast<uint16_t>((h[2] << 8) | h[3]);
    const size_t length = (size_t{h[4]} << 8) | h[5];
    // Includes the padding, so the next record's header starts after it.
    const size_t end = at + kRecordHeader + length + h[6];
    if (h[0] != kVersion) return Head::kMalformed;
    if (first) {
      if (type != kBeginRequest || id == 0 || length != kBeginBody) {
        return Head::kMalformed;
      }
      requestId = id;
    } else if (type != kParams || id != requestId) {
      return Head::kMalformed;
    }
    // Checked before completeness, so a record announced past the limit is refused at once instead
    // of waiting for its bytes.
    if (end > limit) return Head::kTooLarge;
    if (end > n) return Head::kIncomplete;
    const uint8_t* content = h + kRecordHeader;
    if (first) {
      const uint16_t role =
          static_cast<uint16_t>((content[0] << 8) | content[1]);
      if (role != kResponder) return Head::kMalformed;
    } else if (length == 0) {
      return PairsAreWhole(params) ? Head::kComplete : Head::kMalformed;
    } else {
      params.append(reinterpret_cast<const char*>(content), length);
    }
    at = end;
  }
}

bool LogThrottle::Note(int64_t nowMs, uint64_t* heldBack) {
  // INT64_MIN means nothing has been logged yet, and the check keeps the subtraction from running
  // on it. With an event logged at 1000, events up to 1999 are only counted.
  if (lastMs_ != INT64_MIN && nowMs - lastMs_ < 1000) {
    ++heldBack_;
    return false;
  }
  *heldBack = heldBack_;
  heldBack_ = 0;
  lastMs_ = nowMs;
  return true;
}

}  // namespace mwfcgi
