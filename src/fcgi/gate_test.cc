/*
 * Table tests for the gate: allow-list parsing and matching, address text, judging the request
 * head, and the log throttle. The helpers build inputs by hand. Address turns text into 4 or 16
 * network-order bytes. Record, Begin and Pair assemble FastCGI records and name-value pairs as a
 * web server sends them. Check runs CheckRequestHead with a default limit of 65536.
 */
#include "gate.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace mwfcgi {
namespace {

// The address text as IsAllowed takes it: 4 or 16 bytes.
std::vector<uint8_t> Address(const char* text) {
  // Starts at 16 bytes so that either family fits. IPv4 shrinks to 4, and text that parses as
  // neither becomes empty, which the test refuses.
  std::vector<uint8_t> bytes(16);
  if (inet_pton(AF_INET, text, bytes.data()) == 1) {
    bytes.resize(4);
  } else if (inet_pton(AF_INET6, text, bytes.data()) != 1) {
    bytes.clear();
  }
  return bytes;
}

TEST(AllowList, PeersInAndOutOfTheList) {
  struct Case {
    const char* list;  // nullptr: the default, loopback only
    const char* peer;
    bool allowed;
  };
  const Case kCases[] = {
      {nullptr, "127.0.0.1", true},
      {nullptr, "127.255.0.9", true},
      {nullptr, "::1", true},
      {nullptr, "::ffff:127.0.0.1", true},
      {nullptr, "10.0.0.1", false},
      {nullptr, "::2", false},
      {nullptr, "::ffff:10.0.0.1", false},
      {"192.168.1.5", "192.168.1.5", true},
      {"192.168.1.5", "192.168.1.6", false},
      {"10.1.0.0/16,2001:db8::/32", "10.1.200.3", true},
      {"10.1.0.0/16,2001:db8::/32", "10.2.0.1", false},
      {"10.1.0.0/16,2001:db8::/32", "2001:db8:ff::1", true},
      {"10.1.0.0/16,2001:db8::/32", "2001:db9::1", false},
      {"172.16.0.0/12", "172.31.255.255", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"[fe80::1]", "fe80::1", true},
      {"0.0.0.0/0", "203.0.113.7", true},
      {"0.0.0.0/0", "2001:db8::7", false},
      {"any", "2001:db8::7", true},
      // An IPv6 list entry never matches an IPv4 peer, mapped or not.
      {"::ffff:0:0/96", "10.0.0.1", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.list ? c.list : "default") + " " + c.peer);
    // Loopback is the starting value, so the nullptr cases test the default and a parsed list
    // replaces it.
    AllowList list = LoopbackOnly();
    std::string error;
    if (c.list != nullptr) {
      ASSERT_TRUE(ParseAllowList(c.list, &list, &error)) << error;
    }
    const std::vector<uint8_t> peer = Address(c.peer);
    ASSERT_FALSE(peer.empty());
    EXPECT_EQ(c.allowed, IsAllowed(list, peer.data(), peer.size()));
  }
}

TEST(AllowList, RefusesWhatIsNoNetwork) {
  for (const char* text :
       {"", ",", "127.0.0.1,", "localhost", "127.1", "10.0.0.0/33", "::/129",
        "10.0.0.0/", "10.0.0.0/x", "1.2.3.4/8/8", "ANY"}) {
    SCOPED_TRACE(text);
    AllowList list;
    std::string error;
    EXPECT_FALSE(ParseAllowList(text, &list, &error));
    EXPECT_NE("", error);
  }
}

TEST(AllowList, AddressText) {
  const std::vector<uint8_t> v4 = Address("192.0.2.1");
  const std::vector<uint8_t> v6 = Address("2001:db8::1");
  EXPECT_EQ("192.0.2.1", AddressText(v4.data(), v4.size()));
  EXPECT_EQ("2001:db8::1", AddressText(v6.data(), v6.size()));
}

// The records of a request's head, as a web server sends them.
std::string Record(uint8_t type, uint16_t id, const std::string& content,
                   uint8_t padding = 0, uint8_t version = 1) {
  // The header holds the version, the type, then the id and the content length high byte first,
  // then the padding length and a reserved zero. The content and zero padding follow it.
  std::string r = {static_cast<char>(version),
                   static_cast<char>(type),
                   static_cast<char>(id >> 8),
                   static_cast<char>(id & 0xFF),
                   static_cast<char>(content.size() >> 8),
                   static_cast<char>(content.size() & 0xFF),
                   static_cast<char>(padding),
                   0};
  return r + content + std::string(padding, '\0');
}

std::string Begin(uint16_t id = 1, uint16_t role = 1) {
  // The role in two bytes, the flags byte 1 and five reserved zeros: the eight bytes that the
  // begin record must hold.
  return Record(1, id,
                std::string{static_cast<char>(role >> 8),
                            static_cast<char>(role & 0xFF), 1, 0, 0, 0, 0, 0});
}

std::string Pair(const std::string& name, const std::string& value) {
  std::string out;
  for (size_t n : {name.size(), value.size()}) {
    if (n < 128) {
      out.push_back(static_cast<char>(n));
    } else {
      // Lengths of 128 or more take the four-byte form with the top bit set.
      out += {static_cast<char>(0x80 | (n >> 24)), static_cast<char>(n >> 16),
              static_cast<char>(n >> 8), static_cast<char>(n)};
    }
  }
  return out + name + value;
}

Head Check(const std::string& bytes, size_t limit = 65536) {
  return CheckRequestHead(reinterpret_cast<const uint8_t*>(bytes.data()),
                          bytes.size(), limit);
}

TEST(RequestHead, JudgesWhatHasArrived) {
  // A value of 300 bytes needs the four-byte length form.
  const std::string pairs = Pair("REQUEST_METHOD", "GET") +
                            Pair("HTTP_X_LONG", std::string(300, 'v'));
  // pairs is 19 bytes for the first pair (1+1+14+3) and 316 for the second (1+4+11+300), 335 in
  // all. With padding 3, this record is 346 bytes.
  const std::string params = Record(4, 1, pairs, 3);
  const std::string head = Begin() + params + Record(4, 1, "");
  struct Case {
    const char* name;
    std::string bytes;
    size_t limit;
    Head want;
  };
  // Begin() is 16 bytes. In "one byte over", the end record ends at head.size(), which is past the
  // limit. In "a record beyond", the parameters header at 16 announces an end at 362, past 100,
  // with only 24 bytes in. In "limit full", at equals the limit after the parameters. In "length
  // cut", the value's length starts with 0x80 but only two bytes are left.
  const std::vector<Case> kCases = {
      {"nothing", "", 65536, Head::kIncomplete},
      {"half a header", Begin().substr(0, 5), 65536, Head::kIncomplete},
      {"begin only", Begin(), 65536, Head::kIncomplete},
      {"parameters cut", head.substr(0, 16 + 40), 65536, Head::kIncomplete},
      {"no end record", Begin() + params, 65536, Head::kIncomplete},
      {"whole", head, 65536, Head::kComplete},
      {"whole, body following", head + Record(5, 1, "body"), 65536,
       Head::kComplete},
      {"no parameters", Begin() + Record(4, 1, ""), 65536, Head::kComplete},
      {"pair across records",
       Begin() + Record(4, 1, pairs.substr(0, 20)) +
           Record(4, 1, pairs.substr(20)) + Record(4, 1, ""),
       65536, Head::kComplete},
      {"padding of the end record missing",
       Begin() + params + Record(4, 1, "", 8).substr(0, 10), 65536,
       Head::kIncomplete},
      {"exactly the limit", head, head.size(), Head::kComplete},
      {"one byte over the limit", head, head.size() - 1, Head::kTooLarge},
      {"a record beyond the limit announced", Begin() + params.substr(0, 8),
       100, Head::kTooLarge},
      {"limit full, no end", Begin() + params, 16 + params.size(),
       Head::kTooLarge},
      {"not a begin record first", Record(4, 1, ""), 65536, Head::kMalformed},
      {"management record", Record(9, 0, Pair("FCGI_MAX_CONNS", "")), 65536,
       Head::kMalformed},
      {"request id 0", Begin(0), 65536, Head::kMalformed},
      {"authorizer role", Begin(1, 2), 65536, Head::kMalformed},
      {"version 2", Record(1, 1, std::string(8, '\0'), 0, 2), 65536,
       Head::kMalformed},
      {"begin record of 7 bytes", Record(1, 1, std::string(7, '\0')), 65536,
       Head::kMalformed},
      {"another request's parameters", Begin() + Record(4, 2, pairs), 65536,
       Head::kMalformed},
      {"stdin before the parameters end", Begin() + Record(5, 1, "x"), 65536,
       Head::kMalformed},
      {"pair overruns the stream",
       Begin() + Record(4, 1, pairs.substr(0, pairs.size() - 1)) +
           Record(4, 1, ""),
       65536, Head::kMalformed},
      {"length cut in four-byte form",
       Begin() + Record(4, 1, std::string("\x01\x80\x00", 3)) +
           Record(4, 1, ""),
       65536, Head::kMalformed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, Check(c.bytes, c.limit));
  }
}

TEST(LogThrottle, OneMessageASecondWithTheCountHeldBack) {
  LogThrottle throttle;
  uint64_t heldBack = 99;
  ASSERT_TRUE(throttle.Note(1000, &heldBack));
  EXPECT_EQ(0u, heldBack);
  // The ten events at 1001, 1101 and so on up to 1901 fall within the second after 1000 and are
  // held back.
  for (int64_t t = 1001; t < 2000; t += 100) {
    EXPECT_FALSE(throttle.Note(t, &heldBack)) << t;
  }
  ASSERT_TRUE(throttle.Note(2000, &heldBack));
  EXPECT_EQ(10u, heldBack);
  // At 999 ms after 2000 the event is still held; the next logged event reports it as one.
  EXPECT_FALSE(throttle.Note(2999, &heldBack));
  ASSERT_TRUE(throttle.Note(60000, &heldBack));
  EXPECT_EQ(1u, heldBack);
}

}  // namespace
}  // namespace mwfcgi
