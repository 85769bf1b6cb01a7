#include "runtime/memory_hints.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// A fresh anonymous mapping, none of whose pages is present yet.
class Fresh {
 public:
  explicit Fresh(size_t bytes) : bytes_(bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<char*>(p);
    // Page counts stay exact whatever the system's large-page policy. A
    // system without large pages refuses the hint and counts exactly too.
    if (base_ != nullptr) (void)madvise(base_, bytes_, MADV_NOHUGEPAGE);
  }
  ~Fresh() {
    if (base_ != nullptr) munmap(base_, bytes_);
  }
  char* base() const { return base_; }

  // How many pages of [offset, offset + count) are present.
  size_t present(size_t offset, size_t count) const {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    std::vector<unsigned char> map((count + page - 1) / page);
    if (mincore(base_ + offset, count, map.data()) != 0) return SIZE_MAX;
    size_t n = 0;
    for (unsigned char m : map) n += m & 1;
    return n;
  }

 private:
  char* base_ = nullptr;
  size_t bytes_;
};

constexpr size_t kMiB = 1u << 20;

TEST(MemoryHints, PrepareFillMakesThePartPresentAndKeepsItsBytes) {
  Fresh buffer(8 * kMiB);
  ASSERT_NE(nullptr, buffer.base());
  std::memcpy(buffer.base() + 3 * kMiB, "kept", 4);
  if (!PrepareFill(buffer.base() + 2 * kMiB, 4 * kMiB)) {
    ASSERT_EQ(EINVAL, errno) << std::strerror(errno);
    GTEST_SKIP() << "this kernel cannot populate pages on request";
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(4 * kMiB / page, buffer.present(2 * kMiB, 4 * kMiB));
  // Only the part asked for: the pages before and after stay absent.
  EXPECT_EQ(0u, buffer.present(0, 2 * kMiB));
  EXPECT_EQ(0u, buffer.present(6 * kMiB, 2 * kMiB));
  EXPECT_EQ(0, std::memcmp(buffer.base() + 3 * kMiB, "kept", 4));
  for (size_t i = 2 * kMiB; i < 6 * kMiB; i += page) {
    if (i != 3 * kMiB) {
      ASSERT_EQ(0, buffer.base()[i]) << i;
    }
  }
}

TEST(MemoryHints, UnalignedPartsArePreparedWithinTheirBounds) {
  Fresh buffer(4 * kMiB);
  ASSERT_NE(nullptr, buffer.base());
  // Starts 16 bytes into a page, as a heap block does: the page holding
  // the start is left to fault in, so nothing before the part is touched.
  if (!PrepareFill(buffer.base() + 16, 2 * kMiB)) {
    GTEST_SKIP() << "this kernel cannot populate pages on request";
  }
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  EXPECT_EQ(0u, buffer.present(0, page));
  EXPECT_EQ(2 * kMiB / page - 1, buffer.present(page, 2 * kMiB - page));
  EXPECT_EQ(0u, buffer.present(2 * kMiB + page, 2 * kMiB - page));
}

TEST(MemoryHints, SmallOrMissingRangesAreLeftAlone) {
  Fresh buffer(4 * kMiB);
  ASSERT_NE(nullptr, buffer.base());
  EXPECT_FALSE(PrepareFill(nullptr, 4 * kMiB));
  EXPECT_FALSE(PrepareFill(buffer.base(), 64 * 1024));
  EXPECT_FALSE(PrepareFill(buffer.base(), 0));
  AdviseLargeFill(nullptr, 4 * kMiB);
  AdviseLargeFill(buffer.base(), 64 * 1024);
  EXPECT_EQ(0u, buffer.present(0, 4 * kMiB));
}

TEST(MemoryHints, AdviseLargeFillMakesNothingPresentAndChangesNoByte) {
  // Pages are counted where none was written: once a region holds a page,
  // the system may gather it into a large page at any moment, which is what
  // the advice asks for, and the count would race with that.
  Fresh untouched(8 * kMiB);
  ASSERT_NE(nullptr, untouched.base());
  AdviseLargeFill(untouched.base(), 8 * kMiB);
  EXPECT_EQ(0u, untouched.present(0, 8 * kMiB));

  Fresh written(8 * kMiB);
  ASSERT_NE(nullptr, written.base());
  std::memcpy(written.base() + 5 * kMiB, "kept", 4);
  AdviseLargeFill(written.base(), 8 * kMiB);
  EXPECT_EQ(0, std::memcmp(written.base() + 5 * kMiB, "kept", 4));
}

}  // namespace
