#include "wire/net_base.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_drip_client.h"

namespace {

// count bytes that differ from one position to the next, so that a
// misplaced or repeated piece shows.
std::string Pattern(size_t count, unsigned seed = 0) {
  std::string s(count, '\0');
  for (size_t i = 0; i < count; ++i) {
    s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xFF);
  }
  return s;
}

TEST(NetBase, WriteBuffersOrSendsByTheBufferRules) {
  struct Case {
    const char* name;
    size_t waiting;  // bytes already in the buffer
    size_t count;    // bytes written
    std::vector<size_t> rawWrites;
    uint32_t left;  // bytes waiting afterwards
  };
  const Case kCases[] = {
      {"small item is gathered", 10, 20, {}, 30},
      {"item filling the buffer exactly is gathered", 4000, 96, {}, 4096},
      {"whole buffer into empty buffer is gathered", 0, 4096, {}, 4096},
      {"whole buffer after 10 bytes flushes them first", 10, 4096, {10}, 4096},
      {"item that no longer fits flushes first", 4000, 97, {4000}, 97},
      {"large item leaves in whole buffers at once", 0, 10000, {8192}, 1808},
      {"large item after waiting bytes", 5, 8193, {5, 8192}, 1},
      {"two buffers' worth keeps the last one", 0, 8192, {4096}, 4096},
      {"pieces stop at the largest direct write",
       0,
       (2u << 20) + 100,
       {1u << 20, 1u << 20},
       100},
      {"a whole number of largest pieces keeps a whole buffer",
       0,
       (1u << 20) + 4096,
       {1u << 20},
       4096},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FakeDripClient s;
    const std::string before = Pattern(c.waiting, 1);
    const std::string item = Pattern(c.count, 2);
    if (c.waiting > 0) {
      ASSERT_TRUE(s.write(before.data(), c.waiting));
    }
    ASSERT_TRUE(s.write(item.data(), c.count));
    EXPECT_EQ(c.rawWrites, s.writeSizes());
    EXPECT_EQ(c.left, s.fillPos());
    EXPECT_EQ(c.waiting + c.count, s.bytesWritten());

    // Everything arrives once, in order, when the rest is flushed.
    ASSERT_TRUE(s.flush());
    EXPECT_EQ(before + item, s.written());
    EXPECT_EQ(0u, s.fillPos());
    EXPECT_TRUE(s.healthy());
  }
}

TEST(NetBase, FlushWithNothingWaitingSendsNothing) {
  FakeDripClient s;
  EXPECT_TRUE(s.flush());
  EXPECT_TRUE(s.finishWrite());
  EXPECT_TRUE(s.writes.empty());
  EXPECT_EQ(0, s.afterWrites);
}

TEST(NetBase, ShortRawWriteFailsFlushAndKeepsTheBytes) {
  FakeDripClient s;
  ASSERT_TRUE(s.write("hello", 5));
  s.shortWriteLimit = 3;
  EXPECT_FALSE(s.flush());
  EXPECT_FALSE(s.healthy());
  EXPECT_EQ(5u, s.fillPos());
  EXPECT_EQ(1, s.afterWrites);

  // The flag stays down even when the transport recovers.
  s.shortWriteLimit = -1;
  EXPECT_TRUE(s.flush());
  EXPECT_FALSE(s.healthy());
}

TEST(NetBase, ShortRawWriteOfLargeItemFails) {
  FakeDripClient s;
  s.shortWriteLimit = 100;
  const std::string item = Pattern(5000);
  EXPECT_FALSE(s.write(item.data(), 5000));
  EXPECT_FALSE(s.healthy());
  EXPECT_EQ(1, s.afterWrites);
  EXPECT_EQ(std::vector<size_t>{100}, s.writeSizes());
}

TEST(NetBase, CancelledRawWriteFails) {
  FakeDripClient s;
  ASSERT_TRUE(s.write("abc", 3));
  s.allowWrites = 0;
  EXPECT_FALSE(s.flush());
  const std::string item = Pattern(5000);
  EXPECT_FALSE(s.write(item.data(), 5000));
  EXPECT_TRUE(s.writes.empty());
  EXPECT_TRUE(s.healthy());
}

TEST(NetBase, FinishWriteReportsAFailedFlushAndEmptiesTheBuffer) {
  FakeDripClient s;
  ASSERT_TRUE(s.write("abc", 3));
  s.shortWriteLimit = 1;
  EXPECT_FALSE(s.finishWrite());
  EXPECT_EQ(0u, s.fillPos());
}

TEST(NetBase, NullBytesFail) {
  FakeDripClient s;
  EXPECT_FALSE(s.write(nullptr, 0));
  EXPECT_FALSE(s.write(nullptr, 5000));
  s.serve("abcd");
  EXPECT_FALSE(s.read(nullptr, 0));
  EXPECT_FALSE(s.read(nullptr, 4));
  EXPECT_TRUE(s.writes.empty());
}

TEST(NetBase, ReadWhileOutputWaitsFailsAndSendsNothing) {
  FakeDripClient s;
  s.serve("reply");
  ASSERT_TRUE(s.write("request", 7));
  char got[5];
  EXPECT_FALSE(s.read(got, 5));
  EXPECT_TRUE(s.writes.empty());
  EXPECT_TRUE(s.readAsks.empty());

  // Once the message has left, the answer can be read.
  ASSERT_TRUE(s.finishWrite());
  ASSERT_TRUE(s.read(got, 5));
  EXPECT_EQ("reply", std::string(got, 5));
}

TEST(NetBase, WriteWhileInputRemainsFails) {
  FakeDripClient s;
  s.serve("abcdef");
  char got[4];
  ASSERT_TRUE(s.read(got, 4));
  EXPECT_FALSE(s.write("x", 1));
  EXPECT_FALSE(s.flush());
  EXPECT_TRUE(s.writes.empty());

  // All input consumed: the stream turns to writing.
  ASSERT_TRUE(s.read(got, 2));
  ASSERT_TRUE(s.write("xy", 2));
  EXPECT_FALSE(s.reading());
  ASSERT_TRUE(s.flush());
  EXPECT_EQ("xy", s.written());
}

TEST(NetBase, FinishWriteWhileReadingDropsUnconsumedInput) {
  FakeDripClient s;
  s.serve("abcdef");
  char got[2];
  ASSERT_TRUE(s.read(got, 2));
  ASSERT_TRUE(s.finishWrite());
  ASSERT_TRUE(s.write("x", 1));
  ASSERT_TRUE(s.flush());
  EXPECT_EQ("x", s.written());
}

TEST(NetBase, ReadAssemblesItemsAcrossShortReceives) {
  FakeDripClient s;
  const std::string input = Pattern(9000, 3);
  // Piece boundaries that split the reads below in every way.
  s.serve(input.substr(0, 1));
  s.serve(input.substr(1, 2));
  s.serve(input.substr(3, 4090));
  s.serve(input.substr(4093, 3000));
  s.serve(input.substr(7093));
  const size_t kReads[] = {3, 1, 4096, 0, 2, 1800, 3098};
  std::string got;
  for (size_t n : kReads) {
    std::string part(n, '\0');
    char empty;
    ASSERT_TRUE(s.read(n > 0 ? part.data() : &empty, n)) << n;
    got += part;
  }
  EXPECT_EQ(input, got);
  EXPECT_EQ(9000u, s.bytesRead());
  // Every receive into the buffer asks for a whole buffer.
  for (uint32_t ask : s.readAsks) EXPECT_EQ(4096u, ask);
}

TEST(NetBase, LargeReadReceivesStraightIntoDestination) {
  FakeDripClient s;
  const std::string input = Pattern(100004, 5);
  s.serve(input.substr(0, 10));
  s.serve(input.substr(10));  // 99994 bytes: the rest and 4 more
  std::string got(100000, '\0');
  ASSERT_TRUE(s.read(got.data(), 100000));
  EXPECT_EQ(input.substr(0, 100000), got);
  // No 4096-byte fills: two receives of what was still wanted.
  EXPECT_EQ((std::vector<uint32_t>{100000, 99990}), s.readAsks);
  EXPECT_EQ(2, s.afterReads);

  // The bytes after the item are not lost; a small read fills the buffer.
  char tail[4];
  ASSERT_TRUE(s.read(tail, 4));
  EXPECT_EQ(input.substr(100000), std::string(tail, 4));
  EXPECT_EQ(4096u, s.readAsks.back());
  EXPECT_EQ(100004u, s.bytesRead());
}

TEST(NetBase, LargeReadTakesBufferedBytesFirstAndCapsEachReceive) {
  FakeDripClient s;
  const uint32_t total = NetBase::kMaxDirectRead + 5000;
  const std::string input = Pattern(total + 8, 9);
  s.serve(input);
  char head[8];
  ASSERT_TRUE(s.read(head, 8));  // fills 4096, 4088 stay buffered
  std::string got(total, '\0');
  ASSERT_TRUE(s.read(got.data(), total));
  EXPECT_EQ(input.substr(8), got);
  // One buffer fill, then direct receives of at most kMaxDirectRead; the
  // last 4096 bytes or less go through the buffer again.
  ASSERT_EQ(3u, s.readAsks.size());
  EXPECT_EQ(4096u, s.readAsks[0]);
  EXPECT_EQ(NetBase::kMaxDirectRead, s.readAsks[1]);
  EXPECT_EQ(4096u, s.readAsks[2]);
}

TEST(NetBase, PeerClosingMidItemFailsThisAndLaterReads) {
  for (bool error : {false, true}) {
    SCOPED_TRACE(error ? "transport error" : "peer closed");
    FakeDripClient s;
    s.endWithError = error;
    s.serve("abcdef");
    char got[4];
    ASSERT_TRUE(s.read(got, 4));
    EXPECT_FALSE(s.read(got, 4));  // gets "ef", then the peer is gone
    // No stale bytes are delivered again.
    EXPECT_FALSE(s.read(got, 1));
    EXPECT_EQ(6u, s.bytesRead());
  }
}

TEST(NetBase, PeerClosingDuringLargeReadFails) {
  FakeDripClient s;
  s.serve(Pattern(6000));
  std::string got(10000, '\0');
  EXPECT_FALSE(s.read(got.data(), 10000));
  char one;
  EXPECT_FALSE(s.read(&one, 1));
}

TEST(NetBase, CancelledReceiveFails) {
  FakeDripClient s;
  s.serve("abcdef");
  s.allowReads = 0;
  char got[2];
  EXPECT_FALSE(s.read(got, 2));
  std::string big(5000, '\0');
  EXPECT_FALSE(s.read(big.data(), 5000));
  EXPECT_TRUE(s.readAsks.empty());
  EXPECT_EQ(0, s.afterReads);
}

}  // namespace
