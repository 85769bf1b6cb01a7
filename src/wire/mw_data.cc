/*
 * Implements MwData, a growable byte buffer whose allocations all go through Reallocate(), so a
 * test can swap the realloc behind every buffer with SetMwReallocForTesting(). reserve() holds the
 * sizing rule; assign() and replace() call it before they move bytes, and mid() reaches it through
 * assign(). A refused reservation leaves replace() unchanged, while assign() then copies what
 * fits. Bytes already lying in the buffer's own storage are handled apart: assign() moves them in
 * place without reserving, and replace() first copies them into a SpliceSource.
 */
#include "wire/mw_data.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Shared by all buffers; null selects std::realloc.
MwReallocFunction reallocFunction = nullptr;

// With a null block this allocates a new one, which SpliceSource relies on.
void* Reallocate(void* block, size_t size) {
  return reallocFunction != nullptr ? reallocFunction(block, size)
                                    : std::realloc(block, size);
}

// Below this capacity storage grows in steps of 16 bytes, above it in steps
// of 4096.
constexpr uint32_t kSmallCapacity = 4096;
// A shrink must give back at least this many bytes to be worth a realloc.
constexpr uint32_t kMinShrink = 32;

// A block of bytes to splice in; owns a copy when the source had to be
// taken out of the buffer's own storage.
class SpliceSource {
 public:
  SpliceSource() = default;
  // Not copyable, so the copy is freed once, by the destructor; std::free of null covers the case
  // where no copy was made.
  SpliceSource(const SpliceSource&) = delete;
  SpliceSource& operator=(const SpliceSource&) = delete;
  ~SpliceSource() { std::free(copy_); }

  // On failure copy_ stays null and the caller abandons the splice.
  [[nodiscard]] bool copyFrom(const char* bytes, uint32_t count) {
    copy_ = static_cast<char*>(Reallocate(nullptr, count));
    if (copy_ == nullptr) return false;
    std::memcpy(copy_, bytes, count);
    return true;
  }
  const char* bytes() const { return copy_; }

 private:
  char* copy_ = nullptr;
};

}  // namespace

// Returning the previous function lets a test put it back.
MwReallocFunction SetMwReallocForTesting(MwReallocFunction fn) {
  MwReallocFunction previous = reallocFunction;
  reallocFunction = fn;
  return previous;
}

MwData::MwData()
    : storage_(nullptr), storedLength_(0), capacity_(0), borrowed_(false) {}

MwData::MwData(const MwData& other) : MwData() { assign(other); }

MwData& MwData::operator=(const MwData& other) {
  // Self-assignment works: source and destination storage are equal, so the copy is skipped and at
  // most reserve() shrinks to the stored length.
  assign(other);
  return *this;
}

MwData::~MwData() { release(); }

uint32_t MwData::setLength(uint32_t n) {
  // A length past the capacity is ignored and the old length returned; no terminator is written.
  if (n <= capacity_) storedLength_ = n;
  return storedLength_;
}

uint32_t MwData::length() const { return storedLength_; }

bool MwData::reserve(uint32_t size) {
  // Borrowed storage is never reallocated; the call only reports whether size already fits.
  if (borrowed_) return size <= capacity_;
  if (size == 0) {
    release();
    return true;
  }
  // Equal sizes and shrinks freeing fewer than kMinShrink bytes keep the block: 120 to 89 frees 31
  // and keeps 120, while 120 to 88 shrinks to exactly 88.
  if (size <= capacity_ && capacity_ - size < kMinShrink) return true;
  // First allocations and shrinks use size exactly; only growth of an existing block is rounded,
  // with the step chosen by the current capacity: 120 to 121 gives 128, 4096 to 4097 gives 4112,
  // 4100 to 5000 gives 8192. 64-bit arithmetic lets 0xFFFFFFF0 + 16 show as 2^32 instead of
  // wrapping.
  uint64_t wanted = size;
  if (capacity_ > 0 && size > capacity_) {
    // The step always adds, so a size already on a step boundary still
    // grows by a whole step.
    if (capacity_ <= kSmallCapacity) {
      wanted = (wanted & ~uint64_t{15}) + 16;
    } else {
      wanted = (wanted & ~uint64_t{4095}) + 4096;
    }
    // Rounding past the 32-bit range must not wrap into a smaller block.
    if (wanted > UINT32_MAX) return false;
  }
  char* grown = static_cast<char*>(Reallocate(storage_, wanted));
  // std::realloc keeps the old block when it fails, so the buffer is unchanged.
  if (grown == nullptr) return false;
  // A fresh block reads as an empty C string; a reallocated one keeps its bytes.
  if (storage_ == nullptr) grown[0] = '\0';
  storage_ = grown;
  capacity_ = static_cast<uint32_t>(wanted);
  // A shrink below the stored length cuts it: 100 bytes reserved down to 40 leave 40.
  if (storedLength_ > capacity_) storedLength_ = capacity_;
  return true;
}

char* MwData::detach(uint32_t* outLength, uint32_t* outCapacity) {
  if (outLength != nullptr) *outLength = storedLength_;
  if (outCapacity != nullptr) *outCapacity = capacity_;
  char* block = storage_;
  storage_ = nullptr;
  storedLength_ = 0;
  capacity_ = 0;
  return block;
}

void MwData::release() {
  // clear() runs first, setting the length to 0 and zeroing the first byte even when the storage
  // is borrowed.
  clear();
  if (storage_ != nullptr && !borrowed_) {
    std::free(storage_);
    storage_ = nullptr;
  }
  capacity_ = 0;
}

void MwData::clear() {
  storedLength_ = 0;
  if (capacity_ > 0) storage_[0] = '\0';
}

bool MwData::equals(const char* bytes, uint32_t count) const {
  if (count != storedLength_) return false;
  // Zero counts compare equal without touching either pointer, so a null pointer is accepted
  // there.
  if (count == 0) return true;
  return bytes != nullptr && std::memcmp(storage_, bytes, count) == 0;
}

bool MwData::equals(const MwData& other) const {
  if (other.storedLength_ != storedLength_) return false;
  return storedLength_ == 0 ||
         std::memcmp(storage_, other.storage_, storedLength_) == 0;
}

uint32_t MwData::assign(const char* bytes, uint32_t count,
                        uint32_t capacityHint) {
  // The hint never asks for less room than count.
  uint32_t hint = std::max(capacityHint, count);
  // A source inside this buffer's storage must not go through reserve(), which could move or free
  // it.
  bool inPlace = bytes != nullptr && storage_ != nullptr && bytes >= storage_ &&
                 bytes < storage_ + capacity_;
  if (inPlace) {
    // Never read past the end of the storage the bytes lie in.
    count =
        std::min(count, capacity_ - static_cast<uint32_t>(bytes - storage_));
  } else if (!reserve(hint)) {
    // When even the room asked beyond count does not fit, the buffer is cleared: capacity 16,
    // count 20, hint 36 leaves no room for bytes.
    if (hint - count >= capacity_) {
      clear();
      return storedLength_;
    }
    // Keep the room asked for beyond count.
    count = capacity_ - (hint - count);
  }
  count = std::min(count, capacity_);
  // Skipped when reserve(0) freed the storage for a count of 0; release() has then set the length
  // to 0.
  if (storage_ != nullptr && capacity_ > 0) {
    // A null source sets the length without copying; a source equal to storage_ is already in
    // place, and memmove covers the overlapping in-place moves.
    if (bytes != nullptr && bytes != storage_ && count > 0) {
      std::memmove(storage_, bytes, count);
    }
    storedLength_ = count;
  }
  return storedLength_;
}

uint32_t MwData::assign(const MwData& other) {
  uint32_t n = other.storedLength_;
  // Reserves exactly the other's length, so copying an empty buffer frees this storage; a refused
  // reservation keeps the old contents and length.
  if (!reserve(n)) return storedLength_;
  n = std::min(n, capacity_);
  if (storage_ != nullptr && capacity_ > 0) {
    if (other.storage_ != nullptr && other.storage_ != storage_ && n > 0) {
      std::memcpy(storage_, other.storage_, n);
    }
    storedLength_ = n;
  }
  return storedLength_;
}

uint32_t MwData::copyTo(char* dst, uint32_t dstSize, uint32_t offset,
                        uint32_t count) const {
  if (dst == nullptr) return 0;
  // Cutting offset first keeps storedLength_ - offset from wrapping: offset and count of
  // 0xFFFFFFFF on 5 bytes give offset 5, count 0.
  offset = std::min(offset, storedLength_);
  count = std::min(count, storedLength_ - offset);
  uint32_t n = std::min(dstSize, count);
  if (n > 0) std::memcpy(dst, storage_ + offset, n);
  return n;
}

uint32_t MwData::copyTo(char* dst, uint32_t dstSize) const {
  if (dst == nullptr) return 0;
  uint32_t n = std::min(dstSize, storedLength_);
  if (n > 0) std::memcpy(dst, storage_, n);
  return n;
}

void MwData::mid(MwData& target, uint32_t offset, uint32_t count) const {
  offset = std::min(offset, storedLength_);
  count = std::min(count, storedLength_ - offset);
  // When target is this buffer, from points into its own storage and assign() moves the bytes in
  // place; for a separate target an empty range reserves 0 and frees its storage.
  const char* from = storage_ != nullptr ? storage_ + offset : nullptr;
  target.assign(from, count, 0);
}

void MwData::replaceWithNumber(uint32_t pos, uint32_t count, int32_t value) {
  // 16 bytes hold the longest value, -2147483648, with its terminator.
  char digits[16];
  int n = std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(value));
  // snprintf returns a negative count only on an encoding error; the buffer is then left
  // unchanged.
  if (n < 0) return;
  replace(pos, count, digits, static_cast<uint32_t>(n));
}

void MwData::replaceWithChar(uint32_t pos, uint32_t count, char c) {
  replace(pos, count, &c, 1);
}

void MwData::replace(uint32_t pos, uint32_t count, const char* bytes,
                     uint32_t byteCount) {
  // An empty buffer ignores pos and count and takes the bytes as its whole contents: pos 5, count
  // 5 with "new" gives "new".
  if (storedLength_ == 0) {
    assign(bytes, byteCount, 0);
    return;
  }
  pos = std::min(pos, storedLength_);
  count = std::min(count, storedLength_ - pos);
  // Bytes taken from this buffer's own storage would be moved by the
  // reallocation or by the shift of the tail below; splice a copy instead.
  SpliceSource source;
  // The copy runs to the end of the capacity, as assign() cuts in-place sources; a failed copy
  // leaves the buffer unchanged.
  if (bytes != nullptr && byteCount > 0 && bytes >= storage_ &&
      bytes < storage_ + capacity_) {
    byteCount = std::min(byteCount,
                         capacity_ - static_cast<uint32_t>(bytes - storage_));
    if (!source.copyFrom(bytes, byteCount)) return;
    bytes = source.bytes();
  }
  if (byteCount > count) {
    // Growth is asked only when the new length passes the capacity, and reserve() rounds capacity
    // + growth: capacity 20 plus 1 byte asks 21 and gets 32. The 64-bit sum catches requests past
    // 2^32 - 1 before any allocation.
    uint64_t growth = byteCount - count;
    if (storedLength_ + growth > capacity_) {
      if (capacity_ + growth > UINT32_MAX) return;
      if (!reserve(static_cast<uint32_t>(capacity_ + growth))) return;
    }
  }
  if (byteCount != count) {
    // The bytes after the replaced range slide to just past the new bytes: "abcdef", pos 1, count
    // 4 with "X" moves "f" from 5 to 2, and memmove handles the overlap either way.
    uint32_t tail = storedLength_ - pos - count;
    if (tail > 0) {
      std::memmove(storage_ + pos + byteCount, storage_ + pos + count, tail);
    }
  }
  // With a null source the gap keeps whatever bytes were there.
  if (bytes != nullptr && byteCount > 0) {
    std::memmove(storage_ + pos, bytes, byteCount);
  }
  // For the example above, 6 - 4 + 1 = 3.
  storedLength_ = storedLength_ - count + byteCount;
}

void MwData::replace(uint32_t pos, uint32_t count, const MwData& other) {
  // Passing this buffer itself reaches the self-source copy in the other overload.
  replace(pos, count, other.storage_, other.storedLength_);
}
