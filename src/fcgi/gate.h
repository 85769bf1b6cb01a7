#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// What a worker checks before it hands a connection to libfcgi: the peer's
// address against the allowed networks, and the head of each request (its
// begin record and its whole parameter stream) for form and size, so that
// libfcgi never waits for, nor chokes on, a head that is not all there.
namespace mwfcgi {

// One allowed network: an address and how many of its leading bits count.
struct AllowedNet {
  bool v6 = false;
  uint8_t address[16] = {};  // IPv4 in the first 4 bytes
  uint32_t prefixBits = 0;
};

struct AllowList {
  bool any = false;  // every peer
  std::vector<AllowedNet> nets;
};

// Parses "ADDR[/BITS][,ADDR[/BITS]...]" or "any"; IPv6 addresses may stand
// in brackets. False with the reason in *error.
bool ParseAllowList(const std::string& text, AllowList* out,
                    std::string* error);
// 127.0.0.0/8 and ::1.
AllowList LoopbackOnly();
// True when the peer at address (4 or 16 bytes, network order) is in the
// list. An IPv4 address mapped into IPv6 (::ffff:a.b.c.d) counts as IPv4.
bool IsAllowed(const AllowList& list, const uint8_t* address, size_t size);
// The text form of an address as IsAllowed takes it.
std::string AddressText(const uint8_t* address, size_t size);

// What the bytes that wait at the start of a request make of its head.
enum class Head {
  kIncomplete,  // so far so good; more is needed
  kComplete,    // the begin record and the parameters up to their end
  kMalformed,   // not a responder's request as a web server sends it
  kTooLarge,    // the head does not end within the limit
};

// Judges bytes[0..n), all that has arrived so far, against a limit on the
// head's length (records with their headers and padding). A head libfcgi
// would refuse (another role or record, a management record, a parameter
// whose lengths overrun its stream) is malformed.
Head CheckRequestHead(const uint8_t* bytes, size_t n, size_t limit);

// Lets through at most one message a second about a repeated event and
// counts the ones held back, so that a flood does not flood the log.
class LogThrottle {
 public:
  // Notes one event at nowMs. True when it should be logged now; then
  // *heldBack is the number of events not logged since the last message.
  bool Note(int64_t nowMs, uint64_t* heldBack);

 private:
  int64_t lastMs_ = INT64_MIN;
  uint64_t heldBack_ = 0;
};

}  // namespace mwfcgi
