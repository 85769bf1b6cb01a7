/*
 * Tests Drip's wire encoding, using FakeDripClient at both ends: writer tests read back written()
 * and writeSizes(), and reader tests serve() bytes first. Writer cases check the exact bytes of
 * each item and how a whole message is split into raw writes. Reader cases take apart a message
 * built by the same writer, served whole, one byte at a time and cut short, and corrupt the magic
 * and end mark. LimitedText records and refuses reserve() sizes, to bound the room readText()
 * takes for a claimed length.
 */
#include "wire/drip.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/attribute.h"
#include "testing/fake_drip_client.h"
#include "wire/mw_data.h"
#include "wire/mw_text.h"

namespace {

// Keeps the low eight bits of each value, so bytes up to 0xFF can be listed as plain ints.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// The four wire bytes of a 32-bit integer: big-endian.
std::string WireInt(uint32_t value) {
  // For example 0x01020304 gives the bytes 1, 2, 3, 4; the readText() tests use it to send a
  // length prefix.
  return Bytes(
      {static_cast<int>(value >> 24), static_cast<int>((value >> 16) & 0xFF),
       static_cast<int>((value >> 8) & 0xFF), static_cast<int>(value & 0xFF)});
}

// A text that records the sizes asked of reserve() and refuses any above
// its limit, as a buffer does when the memory cannot be had.
class LimitedText : public MwText {
 public:
  explicit LimitedText(uint32_t limit) : limit_(limit) {}
  bool reserve(uint32_t size) override {
    // Every size is recorded before the limit is checked, refused ones included.
    asks.push_back(size);
    // A refusal returns without calling the base class, so the text's storage stays as it was.
    if (size > limit_) return false;
    return MwText::reserve(size);
  }
  // The sizes passed to reserve(), in call order.
  std::vector<uint32_t> asks;

 private:
  uint32_t limit_;
};

// The header is four magic bytes, then the marker word, then the kind, each integer big-endian;
// flush() pushes out what is still buffered before written() is read.
TEST(Drip, HeaderBytes) {
  FakeDripClient s;
  ASSERT_TRUE(s.writeHeader(1, kProtocolWord));
  ASSERT_TRUE(s.flush());
  EXPECT_EQ(Bytes({0x4D, 0x57, 0x53, 0x50, 0xFF, 0xFD, 0xFF, 0xFD, 0x00, 0x00,
                   0x00, 0x01}),
            s.written());
}

TEST(Drip, ItemEncodings) {
  struct Case {
    const char* name;
    bool (*write)(Drip&);
    std::string bytes;
  };
  // Each case writes one item on a fresh client; texts and byte blocks carry a four-byte length
  // before their bytes, and an attribute is two such texts.
  const Case kCases[] = {
      {"integer is big-endian", [](Drip& d) { return d.writeInt(0x01020304); },
       Bytes({1, 2, 3, 4})},
      {"status byte as integer", [](Drip& d) { return d.writeByteAsInt(0xFE); },
       Bytes({0, 0, 0, 0xFE})},
      {"empty text", [](Drip& d) { return d.writeText(MwText()); },
       Bytes({0, 0, 0, 0})},
      {"cleared text",
       [](Drip& d) {
         MwText t("x");
         // A text cut to length 0 after holding a character must still go out as an empty text.
         t.setLength(0);
         return d.writeText(t);
       },
       Bytes({0, 0, 0, 0})},
      {"text without terminator",
       [](Drip& d) { return d.writeText(MwText("abc")); },
       Bytes({0, 0, 0, 3, 'a', 'b', 'c'})},
      {"byte block",
       [](Drip& d) {
         MwData data;
         data.assign("a\0c", 3);
         return d.writeData(data);
       },
       Bytes({0, 0, 0, 3, 'a', 0, 'c'})},
      {"empty byte block", [](Drip& d) { return d.writeData(MwData()); },
       Bytes({0, 0, 0, 0})},
      {"text as byte block keeps its terminator",
       [](Drip& d) { return d.writeData(MwText("ab")); },
       Bytes({0, 0, 0, 3, 'a', 'b', 0})},
      {"attribute is name then value",
       [](Drip& d) { return d.writeAttribute(Attribute("K", "vw")); },
       Bytes({0, 0, 0, 1, 'K', 0, 0, 0, 2, 'v', 'w'})},
      {"end mark", [](Drip& d) { return d.writeEndMark(); },
       Bytes({'E', 'N', 'D', '!'})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case keeps earlier items out of written().
    FakeDripClient s;
    ASSERT_TRUE(c.write(s));
    ASSERT_TRUE(s.flush());
    EXPECT_EQ(c.bytes, s.written());
  }
}

TEST(Drip, MessageLeavesAtEndMarkInAsFewWritesAsFit) {
  // Header 12 + text length 4 + n characters + end mark 4.
  struct Case {
    uint32_t characters;
    std::vector<size_t> rawWrites;
  };
  // The cases sit around a 4096-byte total: 4076 characters make exactly 4096 bytes in one write;
  // 4077 leave 4093 bytes and the end mark goes alone; at 4081 the header and length (16) leave
  // first, then the text with the end mark (4085); 10000 go as 16, 8192, then 1808 plus the end
  // mark.
  const Case kCases[] = {
      {0, {20}},
      {4076, {4096}},
      {4077, {4093, 4}},
      {4081, {16, 4085}},
      {10000, {16, 8192, 1812}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.characters);
    FakeDripClient s;
    MwText text;
    text.assign(std::string(c.characters, 'x').c_str());
    ASSERT_TRUE(s.writeHeader(4, kProtocolWord));
    ASSERT_TRUE(s.writeText(text));
    // Up to 4076 characters the whole message fits one write, so nothing may leave before the end
    // mark.
    if (c.characters <= 4076) {
      EXPECT_TRUE(s.writes.empty());
    }
    ASSERT_TRUE(s.writeEndMark());
    EXPECT_EQ(c.rawWrites, s.writeSizes());
    // After the end mark nothing waits in the fill buffer, and the total is 20 plus the character
    // count.
    EXPECT_EQ(0u, s.fillPos());
    EXPECT_EQ(20 + c.characters, s.written().size());
  }
}

// A request-like message and the sequence of reads that takes it apart.
struct Message {
  // Writes a kind-1 header, an integer, a three-byte block with a zero in it, an attribute, an
  // empty text and a three-character text with an embedded zero, then the end mark.
  static std::string Bytes() {
    FakeDripClient w;
    MwData body;
    body.assign("\x01\x00\x02", 3);
    MwText binary;
    binary.assign("z\0z", 3);
    EXPECT_TRUE(w.writeHeader(1, kProtocolWord));
    EXPECT_TRUE(w.writeInt(1234567890));
    EXPECT_TRUE(w.writeData(body));
    EXPECT_TRUE(w.writeAttribute(Attribute("NAME", "value")));
    EXPECT_TRUE(w.writeText(MwText()));
    EXPECT_TRUE(w.writeText(binary));
    EXPECT_TRUE(w.writeEndMark());
    return w.written();
  }

  // True when the whole message reads back as written.
  static bool Read(Drip& r) {
    // Each item is checked against what Bytes() wrote; the first failed read or mismatch returns
    // false.
    uint32_t kind = 0, marker = 0, time = 0;
    MwText body, name, value, empty, binary;
    if (!r.readHeader(&kind, &marker)) return false;
    if (kind != 1 || marker != kProtocolWord) return false;
    if (!r.readInt(&time) || time != 1234567890) return false;
    // The byte block is read back as a text holding the same three bytes.
    if (!r.readText(&body) || !body.equals("\x01\x00\x02", 3, true)) {
      return false;
    }
    // The attribute comes back as two texts, name then value.
    if (!r.readText(&name) || !name.equals("NAME", 4, true)) return false;
    if (!r.readText(&value) || !value.equals("value", 5, true)) return false;
    if (!r.readText(&empty) || empty.length() != 0) return false;
    if (!r.readText(&binary) || binary.length() != 3) return false;
    // Four bytes are compared, so the zero terminator after the three received bytes is checked
    // too.
    if (std::string(binary.storage(), 4) != std::string("z\0z\0", 4)) {
      return false;
    }
    return r.readEndMark();
  }
};

TEST(Drip, MessageReadsBackAsWritten) {
  const std::string bytes = Message::Bytes();
  FakeDripClient r;
  // Served as one chunk; bytesRead() equal to the message size shows the reads consumed it
  // exactly.
  r.serve(bytes);
  EXPECT_TRUE(Message::Read(r));
  EXPECT_TRUE(r.healthy());
  EXPECT_EQ(bytes.size(), r.bytesRead());
}

TEST(Drip, MessageReadsBackOneByteAtATime) {
  const std::string bytes = Message::Bytes();
  FakeDripClient r;
  // One chunk per byte makes each multi-byte item span chunk boundaries.
  for (char c : bytes) r.serve(std::string(1, c));
  EXPECT_TRUE(Message::Read(r));
}

TEST(Drip, EveryProperPrefixOfAMessageFailsToRead) {
  const std::string bytes = Message::Bytes();
  // n covers every length short of the whole, 0 included; the whole message read afterwards shows
  // the failures come from truncation alone.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    FakeDripClient r;
    r.serve(bytes.substr(0, n));
    EXPECT_FALSE(Message::Read(r));
  }
  FakeDripClient whole;
  whole.serve(bytes);
  EXPECT_TRUE(Message::Read(whole));
}

TEST(Drip, WrongMagicInAnyByteFailsAndClearsHealthy) {
  // The bytes writeHeader(1, kProtocolWord) produces, as HeaderBytes shows.
  const std::string header =
      Bytes({'M', 'W', 'S', 'P', 0xFF, 0xFD, 0xFF, 0xFD, 0, 0, 0, 1});
  for (size_t i = 0; i < 4; ++i) {
    // Flipping 0x20 turns a letter to the other case: the check is exact.
    for (int flip : {0x20, 0x01, 0x80}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " flip " << flip);
      std::string bad = header;
      // One magic byte changes per case; a failed magic check must also clear healthy().
      bad[i] = static_cast<char>(bad[i] ^ flip);
      FakeDripClient r;
      r.serve(bad);
      uint32_t kind = 0, marker = 0;
      EXPECT_FALSE(r.readHeader(&kind, &marker));
      EXPECT_FALSE(r.healthy());
    }
  }
}

TEST(Drip, WrongEndMarkInAnyByteFailsAndClearsHealthy) {
  for (size_t i = 0; i < 4; ++i) {
    for (int flip : {0x20, 0x01, 0x80}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " flip " << flip);
      std::string bad = "END!";
      bad[i] = static_cast<char>(bad[i] ^ flip);
      FakeDripClient r;
      r.serve(bad);
      // Any of these single-byte changes to the end mark fails the read and clears healthy().
      EXPECT_FALSE(r.readEndMark());
      EXPECT_FALSE(r.healthy());
    }
  }
}

TEST(Drip, OtherMarkerIsHandedToTheCaller) {
  FakeDripClient r;
  // A marker other than kProtocolWord is no error: readHeader() returns it for the caller to
  // judge.
  r.serve(Bytes({'M', 'W', 'S', 'P', 0, 0, 0, 7, 0, 0, 0, 4}));
  uint32_t kind = 0, marker = 0;
  ASSERT_TRUE(r.readHeader(&kind, &marker));
  EXPECT_EQ(7u, marker);
  EXPECT_EQ(4u, kind);
  EXPECT_TRUE(r.healthy());
}

TEST(Drip, ReadTextReplacesPreviousContents) {
  FakeDripClient r;
  r.serve(Bytes({0, 0, 0, 2, 'h', 'i', 0, 0, 0, 0}));
  // Starting from a longer text shows the new length and terminator replace the old contents, not
  // just a prefix of them.
  MwText text("a much longer text than the one that arrives");
  ASSERT_TRUE(r.readText(&text));
  EXPECT_STREQ("hi", text.cStr());
  EXPECT_EQ(2u, text.length());
  // The second item is a zero length, which must leave an empty, terminated text.
  ASSERT_TRUE(r.readText(&text));
  EXPECT_EQ(0u, text.length());
  EXPECT_STREQ("", text.cStr());
}

TEST(Drip, ReadTextLengthAboveTheBoundFailsWithoutReserving) {
  // All three lengths lie above kMaxTextLength, the largest and top-bit values included.
  const uint32_t kLengths[] = {0xFFFFFFFFu, 0x80000000u,
                               Drip::kMaxTextLength + 1};
  for (uint32_t length : kLengths) {
    SCOPED_TRACE(length);
    FakeDripClient r;
    // 64 payload bytes follow, so the failure can only come from the length check.
    r.serve(WireInt(length) + std::string(64, 'A'));
    LimitedText text(UINT32_MAX);
    EXPECT_FALSE(r.readText(&text));
    // No reserve() call and only the four length bytes consumed: the length is refused before any
    // room or payload is taken.
    EXPECT_TRUE(text.asks.empty());
    EXPECT_EQ(4u, r.bytesRead());
  }
}

// A length within the bound that the peer does not follow up: the room
// reserved stays near what arrived, never the length claimed.
TEST(Drip, ReadTextRoomGrowsOnlyWithTheBytesThatArrive) {
  FakeDripClient r;
  const uint32_t claimed = Drip::kMaxTextLength;
  // The peer claims the largest allowed length but sends only three first-rooms of bytes.
  r.serve(WireInt(claimed) + std::string(3 * Drip::kTextFirstRoom, 'A'));
  LimitedText text(UINT32_MAX);
  EXPECT_FALSE(r.readText(&text));
  ASSERT_FALSE(text.asks.empty());
  // Each ask stays within four first-rooms plus one byte, so the room tracks what arrived, not the
  // claim; all served bytes are consumed before the read fails.
  for (uint32_t ask : text.asks) EXPECT_LE(ask, 4 * Drip::kTextFirstRoom + 1);
  EXPECT_EQ(4u + 3 * Drip::kTextFirstRoom, r.bytesRead());
}

TEST(Drip, ReadTextLongerThanTheFirstRoomArrivesWhole) {
  const uint32_t length = 3 * Drip::kTextFirstRoom + 5;
  std::string payload(length, '\0');
  // Bytes i * 7 give varied content, zeros included, so the comparison covers embedded zeros.
  for (uint32_t i = 0; i < length; ++i) payload[i] = static_cast<char>(i * 7);
  FakeDripClient r;
  r.serve(WireInt(length) + payload);
  MwText text;
  ASSERT_TRUE(r.readText(&text));
  ASSERT_EQ(length, text.length());
  EXPECT_EQ(0, std::memcmp(payload.data(), text.storage(), length));
  // The received bytes are followed by a zero terminator in storage.
  EXPECT_EQ('\0', text.storage()[length]);
}

TEST(Drip, ReadTextFailsWhenTheRoomCannotBeHad) {
  FakeDripClient r;
  r.serve(WireInt(5000) + std::string(5000, 'A'));
  LimitedText text(1000);
  EXPECT_FALSE(r.readText(&text));
  // One ask of 5001, the length plus one, is refused by the limit of 1000, and the read stops
  // there.
  EXPECT_EQ(std::vector<uint32_t>{5001u}, text.asks);
  // Nothing was received for the text.
  EXPECT_EQ(4u, r.bytesRead());
}

TEST(Drip, ReadTextFailsWhenThePeerSendsLessThanItsLength) {
  FakeDripClient r;
  // The peer claims 0x10000 bytes but sends 5000, so the read runs out of bytes and fails.
  r.serve(WireInt(0x10000) + std::string(5000, 'A'));
  MwText text;
  EXPECT_FALSE(r.readText(&text));
}

TEST(Drip, ReadIntFailsOnShortInput) {
  FakeDripClient r;
  r.serve(Bytes({0, 0, 1}));
  uint32_t value = 99;
  EXPECT_FALSE(r.readInt(&value));
  // A failed read leaves the output untouched.
  EXPECT_EQ(99u, value);
}

}  // namespace
