/*
 * Reads and rewrites a client stanza's settings: it swaps a host:port server list round, reads the
 * I/O time-out and the option rule, and parses a body size with its unit into a byte limit. It
 * also builds MARBLEWICK_SERVER from the host and port keys. MaxRequestBody keeps its default
 * because ParseBodySize leaves its output untouched on failure.
 */
#include "gateway/client_rules.h"

#include <cstring>

#include "config/attribute.h"
#include "config/stanza.h"
#include "wire/number_text.h"

bool SwappedServerList(const MwText& server, MwText* swapped) {
  const char* text = server.cStr();
  const char* colon = std::strchr(text, ':');
  const char* comma = std::strchr(text, ',');
  // Only the first of each sign is compared. "h:80,g:81" has ':' at 1 and ',' at 4, so it is
  // swapped. "t,h,80" has its ',' first and is left alone, as is a list without ':'. *swapped is
  // untouched on false.
  if (colon == nullptr || (comma != nullptr && comma < colon)) return false;
  swapped->assign(text);
  char* p = swapped->storage();
  for (uint32_t i = 0; i < swapped->length(); ++i) {
    if (p[i] == ':') {
      p[i] = ',';
    } else if (p[i] == ',') {
      p[i] = ':';
    }
  }
  return true;
}

bool ReadIoTimeout(const Stanza& stanza, uint32_t* seconds, uint32_t* ms) {
  MwText value;
  if (!stanza.Get(kIoTimeoutKey, value)) return false;
  *seconds = value.toUnsigned();
  *ms = *seconds * 1000u;
  return true;
}

bool IsOptionTrue(const MwText& value) {
  return value.length() > 0 && std::strchr("YyTt1", value.cStr()[0]) != nullptr;
}

bool ParseBodySize(std::string_view text, uint64_t* bytes) {
  auto skipBlanks = [&text]() {
    while (!text.empty() && IsWhiteSpace(text.front(), WhiteSpace::kBlank)) {
      text.remove_prefix(1);
    }
  };
  // Trailing blanks go first, so a unit followed by blanks is left as a single character: " 16 M "
  // becomes "16 M", then the digits 16 and "M".
  while (!text.empty() && IsWhiteSpace(text.back(), WhiteSpace::kBlank)) {
    text.remove_suffix(1);
  }
  skipBlanks();
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  if (digits == 0) return false;
  uint64_t number = 0;
  // Any number of digits: a value past the largest body is that body.
  const WholeNumber read =
      ReadWholeNumber(text.substr(0, digits), 10, kMaxBodyLength, &number);
  if (read == WholeNumber::kTooLarge) number = kMaxBodyLength;
  text.remove_prefix(digits);
  skipBlanks();
  unsigned shift = 0;
  // Exactly one unit character may remain, so "8MB" or "8 8" leave more and fail.
  if (text.size() == 1) {
    switch (text[0]) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        return false;
    }
  } else if (!text.empty()) {
    return false;
  }
  // number <= kMaxBodyLength < 2^31, so the shift cannot overflow.
  number <<= shift;
  *bytes = number == 0 || number > kMaxBodyLength ? kMaxBodyLength : number;
  return true;
}

uint64_t MaxRequestBody(const Stanza* stanza) {
  MwText value;
  uint64_t bytes = kDefaultMaxRequestBody;
  // On failure ParseBodySize leaves bytes alone, so an unreadable or empty value keeps the
  // default.
  if (stanza != nullptr && stanza->Get(kMaxRequestBodyKey, value)) {
    (void)ParseBodySize(std::string_view(value.cStr(), value.length()),
                        &bytes);  // no size: the default
  }
  return bytes;
}

bool BuildServerFromHostPort(Stanza* stanza) {
  if (stanza == nullptr) return false;
  MwText host;
  MwText ports;
  if (!stanza->Get(kHostKey, host) || host.length() == 0) return false;
  if (!stanza->Get(kPortKey, ports) || ports.length() == 0) return false;
  Attribute portAttribute;
  if (!stanza->GetAttribute(kPortKey, portAttribute)) return false;
  const uint32_t count = portAttribute.ValuePartCount();
  MwText value;
  for (uint32_t i = 0; i < count; ++i) {
    // A trailing ':' counts an empty last part that ValuePart cannot fetch;
    // it gives an entry with an empty port.
    MwText port;
    (void)portAttribute.ValuePart(static_cast<int>(i), port);
    // Host "h" with port "80:81" gives "h,80:h,81".
    if (i > 0) value.append(":");
    value.append(host);
    value.append(",");
    value.append(port);
  }
  // The stanza is changed only here, after both keys were found, and Add's result is the return
  // value.
  return stanza->Add(kServerKey, value.cStr());
}
