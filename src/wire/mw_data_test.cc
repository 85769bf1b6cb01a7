/*
 * Tests MwData through its public methods, mostly by comparing stored bytes and capacity after a
 * call. Fill() builds a buffer with an exact capacity, so sizing and failure cases start from a
 * known state. AllocationProbe, created after Fill(), is read for the number of reallocation calls
 * and the last size asked, and is told to fail from then on. Tables of cases trace the sizing
 * steps, the cuts of positions and counts to the stored bytes, and sources that lie in the
 * buffer's own storage.
 */
#include "wire/mw_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/allocation_probe.h"

namespace {

// A buffer without storage reads as empty; the stored length keeps embedded zeros.
std::string Bytes(const MwData& d) {
  return std::string(d.storage() == nullptr ? "" : d.storage(),
                     d.storedLength());
}

// A buffer holding `bytes` with exactly `capacity` bytes of storage.
void Fill(MwData& d, const std::string& bytes, uint32_t capacity) {
  // Reserving the capacity first and passing it as the hint makes assign()'s own reserve(capacity)
  // keep the block, since the size equals the capacity.
  ASSERT_TRUE(d.reserve(capacity));
  ASSERT_EQ(capacity, d.capacity());
  d.assign(bytes.data(), static_cast<uint32_t>(bytes.size()), capacity);
  ASSERT_EQ(capacity, d.capacity());
  ASSERT_EQ(bytes, Bytes(d));
}

TEST(MwData, NewBufferHasNoStorage) {
  MwData d;
  EXPECT_EQ(nullptr, d.storage());
  EXPECT_EQ(0u, d.length());
  EXPECT_EQ(0u, d.capacity());
}

TEST(MwData, ReserveFollowsTheSizingSteps) {
  struct Case {
    uint32_t capacity;  // 0: no storage yet
    uint32_t size;
    uint32_t want;
  };
  const Case kCases[] = {
      {0, 10, 10},          // first allocation is exact
      {0, 5000, 5000},      //
      {120, 100, 120},      // frees less than 32 bytes: kept
      {120, 89, 120},       // frees 31 bytes: kept
      {120, 88, 88},        // frees 32 bytes: exact shrink
      {120, 80, 80},        //
      {120, 120, 120},      //
      {120, 121, 128},      // small steps of 16
      {16, 32, 48},         // a step boundary still adds a step
      {16, 17, 32},         //
      {4096, 4097, 4112},   // capacity 4096 still uses the small step
      {4100, 5000, 8192},   // above 4096: steps of 4096
      {4100, 8192, 12288},  //
      {8192, 100, 100},     // shrinks are exact
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " -> " << c.size);
    MwData d;
    // A capacity of 0 skips the setup reserve, so the case measures a first allocation.
    if (c.capacity != 0) {
      ASSERT_TRUE(d.reserve(c.capacity));
      ASSERT_EQ(c.capacity, d.capacity());
    }
    EXPECT_TRUE(d.reserve(c.size));
    EXPECT_EQ(c.want, d.capacity());
  }
}

TEST(MwData, ReserveZeroFreesTheStorage) {
  MwData d;
  d.assign("abc", 3);
  ASSERT_NE(nullptr, d.storage());
  EXPECT_TRUE(d.reserve(0));
  EXPECT_EQ(nullptr, d.storage());
  EXPECT_EQ(0u, d.capacity());
  EXPECT_EQ(0u, d.storedLength());
}

TEST(MwData, FirstAllocationStartsWithZeroByte) {
  MwData d;
  ASSERT_TRUE(d.reserve(8));
  // Only the first byte of a fresh block is defined; the length stays 0.
  EXPECT_EQ('\0', d.storage()[0]);
  EXPECT_EQ(0u, d.storedLength());
}

TEST(MwData, ShrinkCutsTheStoredLength) {
  MwData d;
  std::string big(100, 'x');
  d.assign(big.data(), 100);
  // 100 to 40 frees 60 bytes, over the 32 a shrink needs, so block and stored length are both cut
  // to 40.
  ASSERT_TRUE(d.reserve(40));
  EXPECT_EQ(40u, d.capacity());
  EXPECT_EQ(40u, d.storedLength());
  EXPECT_EQ(std::string(40, 'x'), Bytes(d));
}

TEST(MwData, ReserveFailureLeavesTheBufferAsItWas) {
  MwData d;
  Fill(d, "hello", 64);
  // Created after Fill(), so only the calls under test are affected.
  AllocationProbe probe;
  probe.failFromNowOn();
  EXPECT_FALSE(d.reserve(100));
  EXPECT_EQ(64u, d.capacity());
  EXPECT_EQ("hello", Bytes(d));
  // 8 frees 56 bytes, so this shrink also goes through the failing reallocation.
  EXPECT_FALSE(d.reserve(8));  // a shrink can fail as well
  EXPECT_EQ(64u, d.capacity());
}

TEST(MwData, ReserveNeverWrapsPastTheSizeRange) {
  struct Case {
    uint32_t capacity;
    uint32_t size;
  };
  const Case kCases[] = {
      {8192, 0xFFFFFFF0u},  // rounds to 2^32
      {8192, 0xFFFFFFFFu},  //
      {8192, 0xFFFFF000u},  // a boundary still adds a step: 2^32
      {16, 0xFFFFFFF0u},    // small steps: 0xFFFFFFF0 + 16 = 2^32
      {16, 0xFFFFFFFFu},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " -> " << c.size);
    MwData d;
    Fill(d, "keep", c.capacity);
    AllocationProbe probe;
    // Each size rounds to 2^32 or beyond; zero calls show the range check comes before any
    // reallocation.
    EXPECT_FALSE(d.reserve(c.size));
    EXPECT_EQ(0, probe.calls());
    EXPECT_EQ(c.capacity, d.capacity());
    EXPECT_EQ("keep", Bytes(d));
  }
}

TEST(MwData, ReserveAsksForTheRoundedSize) {
  MwData d;
  Fill(d, "x", 4100);
  AllocationProbe probe;
  // 4100 is above the small capacity, so 5000 rounds to the next multiple of 4096 in a single
  // call.
  ASSERT_TRUE(d.reserve(5000));
  EXPECT_EQ(1, probe.calls());
  EXPECT_EQ(8192u, probe.lastSize());
}

TEST(MwData, SetLengthStaysWithinTheCapacity) {
  MwData d;
  ASSERT_TRUE(d.reserve(10));
  EXPECT_EQ(10u, d.setLength(10));
  // 11 is over the capacity of 10: ignored, the length stays 10.
  EXPECT_EQ(10u, d.setLength(11));
  EXPECT_EQ(3u, d.setLength(3));
}

TEST(MwData, AssignCopiesAndShrinksAShortValue) {
  MwData d;
  ASSERT_TRUE(d.reserve(5120));
  // reserve(10) from 5120 frees far more than 32 bytes, so the block shrinks to exactly 10.
  EXPECT_EQ(10u, d.assign("0123456789", 10));
  EXPECT_EQ(10u, d.capacity());
  EXPECT_EQ("0123456789", Bytes(d));
}

TEST(MwData, AssignHintReservesRoom) {
  MwData d;
  // The first allocation is exactly the hint.
  EXPECT_EQ(3u, d.assign("abc", 3, 50));
  EXPECT_EQ(50u, d.capacity());
  // A hint below count is ignored.
  MwData e;
  EXPECT_EQ(3u, e.assign("abc", 3, 1));
  EXPECT_EQ(3u, e.capacity());
}

TEST(MwData, AssignOfNothingFreesTheStorage) {
  MwData d;
  d.assign("abc", 3);
  // Count and hint of 0 make assign() reserve 0, which frees the block.
  EXPECT_EQ(0u, d.assign("", 0));
  EXPECT_EQ(nullptr, d.storage());
  EXPECT_EQ(0u, d.capacity());
}

TEST(MwData, AssignWithoutBytesSetsTheLength) {
  MwData d;
  // The 20 bytes are reserved but left unwritten; only the length is set.
  EXPECT_EQ(20u, d.assign(nullptr, 20));
  EXPECT_EQ(20u, d.storedLength());
  EXPECT_EQ(20u, d.capacity());
}

TEST(MwData, AssignMovesBytesInsideOwnStorage) {
  MwData d;
  Fill(d, "0123456789", 200);
  // A source inside the storage is moved in place without reserve(), so the capacity of 200 stays
  // although 5 bytes alone would shrink it.
  d.assign(d.storage() + 3, 5);
  EXPECT_EQ("34567", Bytes(d));
  EXPECT_EQ(200u, d.capacity());  // moved in place, no resize
  // A source at the storage start needs no move; only the length drops to 2.
  d.assign(d.storage(), 2);
  EXPECT_EQ("34", Bytes(d));
}

TEST(MwData, AssignInsideOwnStorageNeverReadsPastIt) {
  MwData d;
  Fill(d, "0123456789", 10);
  // Capacity 10 from offset 6 leaves 4 bytes, so the count of 1000 is cut to 4.
  EXPECT_EQ(4u, d.assign(d.storage() + 6, 1000));
  EXPECT_EQ("6789", Bytes(d));
}

TEST(MwData, AssignCopiesWhatFitsWhenStorageCannotGrow) {
  struct Case {
    uint32_t count;
    uint32_t hint;
    uint32_t wantLength;
  };
  // Capacity 16 and failing growth.
  const Case kCases[] = {
      {20, 0, 16},   // cut to the capacity
      {20, 24, 12},  // keeps the 4 bytes asked for beyond count
      {20, 36, 0},   // the room beyond count alone does not fit: cleared
  };
  std::string src(20, 'z');
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.count << "/" << c.hint);
    MwData d;
    // Each case starts from capacity 16 with growth refused, so the copy must fit the existing
    // block.
    Fill(d, "old", 16);
    AllocationProbe probe;
    probe.failFromNowOn();
    EXPECT_EQ(c.wantLength, d.assign(src.data(), c.count, c.hint));
    EXPECT_EQ(std::string(c.wantLength, 'z'), Bytes(d));
    EXPECT_EQ(16u, d.capacity());
  }
}

TEST(MwData, CopyAssignmentIsExact) {
  MwData a;
  a.assign("a\0b", 3);
  // The copy constructor reserves exactly the 3 stored bytes.
  MwData b(a);
  EXPECT_EQ(std::string("a\0b", 3), Bytes(b));
  EXPECT_EQ(3u, b.capacity());
  MwData c;
  c.assign("something longer", 16);
  c = a;
  EXPECT_EQ(std::string("a\0b", 3), Bytes(c));
  const MwData& self = c;
  c = self;
  EXPECT_EQ(std::string("a\0b", 3), Bytes(c));
}

TEST(MwData, CopyOfEmptyBufferLeavesNoStorage) {
  MwData empty;
  MwData d;
  d.assign("abc", 3);
  // Copying an empty buffer reserves 0 and so frees the storage.
  d.assign(empty);
  EXPECT_EQ(nullptr, d.storage());
  EXPECT_EQ(0u, d.storedLength());
}

TEST(MwData, AssignOtherFailureLeavesBufferUnchanged) {
  MwData d;
  Fill(d, "old", 16);
  MwData big;
  std::string src(40, 'q');
  big.assign(src.data(), 40);
  AllocationProbe probe;
  probe.failFromNowOn();
  // Unlike assign() from a pointer, a refused copy from another buffer keeps the old 3 bytes
  // instead of copying what fits.
  EXPECT_EQ(3u, d.assign(big));
  EXPECT_EQ("old", Bytes(d));
}

TEST(MwData, EqualsIsExact) {
  MwData d;
  d.assign("abc", 3);
  EXPECT_TRUE(d.equals("abc", 3));
  EXPECT_FALSE(d.equals("ABC", 3));
  EXPECT_FALSE(d.equals("ab", 2));
  EXPECT_FALSE(d.equals("abcd", 4));
  MwData same;
  same.assign("abc", 3);
  MwData other;
  other.assign("abd", 3);
  EXPECT_TRUE(d.equals(same));
  EXPECT_FALSE(d.equals(other));
  MwData none;
  // Zero counts compare equal even with a null pointer and no storage.
  EXPECT_TRUE(none.equals(nullptr, 0));
  EXPECT_TRUE(none.equals(MwData()));
  EXPECT_FALSE(none.equals(d));
}

TEST(MwData, DetachHandsOverTheStorage) {
  MwData d;
  d.assign("abc", 3, 10);
  uint32_t length = 0;
  uint32_t capacity = 0;
  char* block = d.detach(&length, &capacity);
  ASSERT_NE(nullptr, block);
  EXPECT_EQ(3u, length);
  EXPECT_EQ(10u, capacity);
  EXPECT_EQ(0, std::memcmp(block, "abc", 3));
  EXPECT_EQ(nullptr, d.storage());
  EXPECT_EQ(0u, d.storedLength());
  EXPECT_EQ(0u, d.capacity());
  // The block came from realloc, so free() returns it.
  std::free(block);
  // A buffer left empty by detach() has nothing more to hand over.
  EXPECT_EQ(nullptr, d.detach(nullptr, nullptr));
}

TEST(MwData, ClearKeepsStorageReleaseFreesIt) {
  MwData d;
  d.assign("abc", 3);
  d.clear();
  EXPECT_EQ(0u, d.storedLength());
  // clear() keeps the 3-byte block and zeros its first byte.
  EXPECT_EQ(3u, d.capacity());
  EXPECT_EQ('\0', d.storage()[0]);
  d.release();
  EXPECT_EQ(nullptr, d.storage());
  EXPECT_EQ(0u, d.capacity());
}

TEST(MwData, CopyToCutsToBothSizes) {
  MwData d;
  d.assign("hello", 5);
  char dst[8] = {};
  EXPECT_EQ(3u, d.copyTo(dst, 3));
  EXPECT_EQ(0, std::memcmp(dst, "hel", 3));
  EXPECT_EQ(5u, d.copyTo(dst, 8));
  EXPECT_EQ(0u, d.copyTo(nullptr, 8));

  struct Case {
    uint32_t dstSize, offset, count, want;
    const char* bytes;
  };
  const Case kCases[] = {
      {8, 1, 3, 3, "ell"},
      {8, 2, 100, 3, "llo"},
      {2, 1, 3, 2, "el"},
      {8, 5, 3, 0, ""},  // at the end: nothing
      {8, 9, 3, 0, ""},  // past the end: cut, nothing read
      {8, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.count);
    char out[8] = {};
    // The result is the smallest of dstSize, count and the bytes left after offset.
    EXPECT_EQ(c.want, d.copyTo(out, c.dstSize, c.offset, c.count));
    EXPECT_EQ(std::string(c.bytes), std::string(out, c.want));
  }
}

TEST(MwData, MidAssignsTheRange) {
  MwData d;
  d.assign("hello", 5);
  MwData target;
  d.mid(target, 1, 3);
  EXPECT_EQ("ell", Bytes(target));
  d.mid(target, 3, 100);
  EXPECT_EQ("lo", Bytes(target));
  // Offset 50 is cut to 5, leaving an empty range.
  d.mid(target, 50, 2);  // past the end: empty range
  EXPECT_EQ(0u, target.storedLength());
  // The range lies in the target's own storage and is moved there.
  d.mid(d, 1, 2);  // into itself, in place
  EXPECT_EQ("el", Bytes(d));
}

TEST(MwData, ReplaceSplices) {
  struct Case {
    const char* start;
    uint32_t pos, count;
    const char* bytes;
    const char* want;
  };
  // pos and count are cut to the stored bytes before splicing, so a position past the end appends.
  const Case kCases[] = {
      {"abcdef", 2, 2, "XY", "abXYef"},      // same size
      {"abcdef", 2, 2, "XYZW", "abXYZWef"},  // grows
      {"abcdef", 1, 4, "X", "aXf"},          // shrinks
      {"abcdef", 0, 0, "X", "Xabcdef"},      // insert at start
      {"abcdef", 6, 0, "XY", "abcdefXY"},    // insert at end
      {"abcdef", 3, 100, "X", "abcX"},       // count cut to the end
      {"abcdef", 100, 1, "X", "abcdefX"},    // pos cut to the end
      {"abcdef", 2, 3, "", "abf"},           // deletion
      {"", 5, 5, "new", "new"},              // empty buffer: assign
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    MwData d;
    d.assign(c.start, static_cast<uint32_t>(std::strlen(c.start)));
    d.replace(c.pos, c.count, c.bytes,
              static_cast<uint32_t>(std::strlen(c.bytes)));
    EXPECT_EQ(c.want, Bytes(d));
  }
}

TEST(MwData, ReplaceGrowthUsesTheSizingSteps) {
  MwData d;
  Fill(d, std::string(20, 'a'), 20);
  // Capacity 20 plus one byte asks for 21, which reserve() rounds to the next step of 16 above it,
  // 32.
  d.replace(20, 0, "b", 1);
  EXPECT_EQ(32u, d.capacity());  // asks for 21, rounded to the next step
  // Eleven more bytes fill the 32 without growth; the 33rd asks 33 and gets 48.
  for (int i = 0; i < 11; ++i) d.replace(d.storedLength(), 0, "b", 1);
  EXPECT_EQ(32u, d.capacity());
  d.replace(d.storedLength(), 0, "b", 1);
  EXPECT_EQ(48u, d.capacity());
}

TEST(MwData, ReplaceWithoutBytesOpensAGap) {
  MwData d;
  d.assign("abcd", 4);
  d.replace(2, 0, nullptr, 3);
  ASSERT_EQ(7u, d.storedLength());
  // The three gap bytes are unspecified, so only both ends are checked.
  EXPECT_EQ("ab", Bytes(d).substr(0, 2));
  EXPECT_EQ("cd", Bytes(d).substr(5));
}

TEST(MwData, ReplaceFailureLeavesBufferUnchanged) {
  MwData d;
  Fill(d, "abcd", 4);
  AllocationProbe probe;
  probe.failFromNowOn();
  // The growth is refused before any byte moves.
  d.replace(1, 1, "XYZ", 3);
  EXPECT_EQ("abcd", Bytes(d));
  EXPECT_EQ(4u, d.capacity());
}

TEST(MwData, ReplaceGrowthPastTheSizeRangeFails) {
  MwData d;
  Fill(d, "abcd", 4096 + 16);
  AllocationProbe probe;
  // Growth of nearly 4 GiB: capacity + growth passes 2^32 - 1. The bytes are
  // never read because the size check comes first.
  d.replace(0, 0, "x", 0xFFFFFFF0u);
  EXPECT_EQ(0, probe.calls());
  EXPECT_EQ("abcd", Bytes(d));
}

TEST(MwData, ReplaceWithOwnBytesSurvivesTheMove) {
  // The source lies in the buffer itself while the storage is reallocated
  // and the tail shifted.
  MwData d;
  Fill(d, "abcdef", 6);
  // The whole storage is the source while capacity 6 must grow to take 12 bytes; the copy taken
  // first outlives the reallocation.
  d.replace(1, 0, d.storage(), 6);
  EXPECT_EQ("aabcdefbcdef", Bytes(d));

  MwData e;
  Fill(e, "abcdef", 64);
  // Capacity 64 needs no growth, but shifting the tail "bcdef" right by 2 would overwrite the
  // source at offset 3; the copy keeps "def".
  e.replace(0, 1, e.storage() + 3, 3);  // the tail shift moves the source
  EXPECT_EQ("defbcdef", Bytes(e));

  MwData f;
  Fill(f, "abc", 3);
  // The buffer spliced into itself goes through the same copy.
  f.replace(3, 0, f);
  EXPECT_EQ("abcabc", Bytes(f));
}

TEST(MwData, ReplaceWithNumberAndChar) {
  struct Case {
    int32_t value;
    const char* want;
  };
  // INT32_MIN needs all 11 characters of the digit buffer.
  const Case kCases[] = {{0, "a0d"},
                         {-7, "a-7d"},
                         {2147483647, "a2147483647d"},
                         {INT32_MIN, "a-2147483648d"}};
  for (const Case& c : kCases) {
    MwData d;
    d.assign("abcd", 4);
    d.replaceWithNumber(1, 2, c.value);
    EXPECT_EQ(c.want, Bytes(d));
  }
  MwData d;
  d.assign("abcd", 4);
  d.replaceWithChar(1, 2, '!');
  EXPECT_EQ("a!d", Bytes(d));
}

}  // namespace
