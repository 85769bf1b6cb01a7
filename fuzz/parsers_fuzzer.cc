// The small parsers of untrusted text: the status line of a header block,
// getNamedValue, the user reference (read from a request, decoded,
// stripped from a text), server entries and the lenient number readings.
// The first byte picks the parser; the rest is its input.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/mwsp_client.h"
#include "client/request_record.h"
#include "client/server_selection.h"
#include "client/user_reference.h"
#include "fuzz_support.h"
#include "gateway/front_end.h"
#include "gateway/request_capture.h"
#include "gateway/response_relay.h"
#include "wire/mw_text.h"
#include "wire/number_text.h"

namespace {

// A client with no transport, for the user-reference operations.
class IdleClient : public MwspClient {
 public:
  uint32_t setIoTimeout(uint32_t) override { return 0; }
  bool connectServer(const char*, const char*) override { return false; }

 protected:
  int rawRead(char*, uint32_t) override { return -1; }
  int rawWrite(const char*, uint32_t) override { return -1; }
  uint32_t hostToWire(uint32_t value) override { return value; }
  uint32_t wireToHost(uint32_t value) override { return value; }
};

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

// A header block as the client hands it to the relay: count bytes and a
// terminating NUL.
void StatusLine(const std::string& text) {
  std::vector<char> block(text.begin(), text.end());
  block.push_back('\0');
  ParsedHeader* parsed =
      ParseResponseHeader(block.data(), static_cast<uint32_t>(text.size()));
  if (parsed == nullptr) return;
  FUZZ_CHECK(text.compare(0, 5, "HTTP/") == 0);
  FUZZ_CHECK(parsed->status >= 0 && parsed->status <= 999);
  const char* rest = HeaderRest(parsed);
  FUZZ_CHECK(rest > block.data() && rest <= block.data() + text.size());
  FUZZ_CHECK(rest[-2] == '\r' && rest[-1] == '\n');
  FUZZ_CHECK(std::strchr(parsed->reason.cStr(), '\r') == nullptr);
  FreeParsedHeader(parsed);
}

void NamedValue(fuzz::Input& input) {
  const char separator = static_cast<char>(input.Byte());
  const std::string name = input.Piece();
  const std::string text = input.Rest();
  MwText textBuffer;
  textBuffer.assign(text.data(), static_cast<uint32_t>(text.size()));
  MwText nameBuffer;
  nameBuffer.assign(name.data(), static_cast<uint32_t>(name.size()));
  MwText out("left over");
  getNamedValue(textBuffer, nameBuffer, out, separator);
  // The value is a stretch of the text after an "=", without separator or
  // line end.
  const std::string value(out.cStr(), out.length());
  if (value.empty()) return;
  const std::string cText(textBuffer.cStr());
  FUZZ_CHECK(cText.find("=") != std::string::npos);
  FUZZ_CHECK(text.find(value) != std::string::npos);
  FUZZ_CHECK(value.find(separator) == std::string::npos);
  FUZZ_CHECK(value.find_first_of("\r\n") == std::string::npos);
}

void UserReference(fuzz::Input& input) {
  const std::string cookie = input.Piece();
  const std::string query = input.Piece();
  const std::string body = input.Piece();
  const char separator = static_cast<char>(input.Byte());
  const std::string text = input.Rest();

  IdleClient client;
  RequestRecord* request = client.createRequest();
  FUZZ_CHECK(request != nullptr);
  SetCookieField(request, RequestRecord::kCookieIncoming, cookie.c_str());
  SetRequestField(request, RequestRecord::kQueryString, query.c_str());
  request->SetBody(body.data(), static_cast<uint32_t>(body.size()));
  if (client.readUserReference(request)) {
    const size_t length = std::strlen(client.userReference());
    FUZZ_CHECK(length == 28 || length == 36);
    MwText tag;
    MwText address;
    MwText port;
    FUZZ_CHECK(client.decodeUserReference(&tag, &address, &port));
    if (length == 28) {
      FUZZ_CHECK(tag.length() == 4);
    } else {
      // Each pair is read as strtol reads base 16, so "-F" gives -15, which
      // "%u" prints as 4294967281: four numbers of digits and dots, and a
      // port of digits, whatever the reference held.
      unsigned a, b, c, d;
      char end;
      FUZZ_CHECK(std::sscanf(address.cStr(), "%10u.%10u.%10u.%10u%c", &a, &b,
                             &c, &d, &end) == 4);
      FUZZ_CHECK(port.length() > 0 &&
                 std::strspn(port.cStr(), "0123456789") == port.length());
    }
  } else {
    FUZZ_CHECK(client.userReference()[0] == '\0');
  }
  client.destroyRequest(request);

  // Stripping removes prefixes of hexadecimal digits and nothing else.
  MwText rewritten;
  rewritten.assign(text.data(), static_cast<uint32_t>(text.size()));
  const std::string before(rewritten.cStr(), rewritten.length());
  rewriteUserReference(rewritten, separator);
  const std::string after(rewritten.cStr(), rewritten.length());
  FUZZ_CHECK(after.size() <= before.size());
  if (after != before) {
    FUZZ_CHECK(before.find("_UserReference=") != std::string::npos);
    FUZZ_CHECK((before.size() - after.size()) % 4 == 0);
    // Whatever was removed was hexadecimal digits.
    size_t i = 0;
    size_t j = 0;
    while (i < before.size()) {
      if (j < after.size() && before[i] == after[j]) {
        ++i;
        ++j;
        continue;
      }
      FUZZ_CHECK(IsHex(before[i]));
      ++i;
    }
    FUZZ_CHECK(j == after.size());
  }
}

void ServerEntryText(const std::string& text) {
  const std::string entry(text.c_str());  // a list value ends at a NUL
  ServerEntry parsed;
  std::memset(&parsed, 'x', sizeof(parsed));
  const bool ok = parseServerEntry(entry.c_str(), &parsed);
  for (const char* field : {parsed.tag, parsed.host, parsed.port}) {
    FUZZ_CHECK(std::memchr(field, '\0', ServerEntry::kFieldSize) != nullptr);
  }
  if (!ok) return;
  FUZZ_CHECK(parsed.host[0] != '\0' && parsed.port[0] != '\0');
  FUZZ_CHECK(entry.find(parsed.host) != std::string::npos);
  FUZZ_CHECK(entry.find(parsed.port) != std::string::npos);
  FUZZ_CHECK(std::strchr(parsed.host, ',') == nullptr);
}

// CONTENT_LENGTH is an environment value, a C string: compared with the
// C library's own reading of the same lenient form, limited to 32 bits.
void ContentLength(const std::string& value) {
  int32_t got = -7;
  const bool ok = ParseContentLength(value.c_str(), &got);
  errno = 0;
  const long long want = std::strtoll(value.c_str(), nullptr, 10);
  const bool fits = errno != ERANGE && want >= INT32_MIN && want <= INT32_MAX;
  FUZZ_CHECK(ok == fits);
  if (ok) FUZZ_CHECK(got == want);
}

// The unsigned readings against strtoul(), whose result modulo 2^32 is the
// wrapped value wherever it does not overflow; the capped one differs only
// by being UINT32_MAX.
void UnsignedNumber(const std::string& value, int base) {
  const char* text = value.c_str();
  const LenientNumber wrapped =
      ReadLenientNumber(text, NumberOverflow::kWrap, base);
  const LenientNumber capped =
      ReadLenientNumber(text, NumberOverflow::kCap, base);
  char* end = nullptr;
  errno = 0;
  const unsigned long want = std::strtoul(text, &end, base);
  if (errno != ERANGE) {
    FUZZ_CHECK(wrapped.value == static_cast<uint32_t>(want));
  }
  FUZZ_CHECK(wrapped.end == (end == text ? nullptr : end));
  FUZZ_CHECK(capped.end == wrapped.end);
  FUZZ_CHECK(capped.value == wrapped.value || capped.value == UINT32_MAX);
}

void Numbers(const std::string& text) {
  const std::string value(text.c_str());
  ContentLength(value);
  UnsignedNumber(value, 10);
  UnsignedNumber(value, 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  switch (input.Byte() % 5) {
    case 0:
      StatusLine(input.Rest());
      break;
    case 1:
      NamedValue(input);
      break;
    case 2:
      UserReference(input);
      break;
    case 3:
      ServerEntryText(input.Rest());
      break;
    default:
      Numbers(input.Rest());
      break;
  }
  return 0;
}
