#pragma once

#include <cstddef>
#include <cstdint>

// Growable byte buffer that owns its storage. Storage comes from realloc and
// goes back through free, so a block handed out by detach() can be freed by
// any code. Failure is a result: a buffer that cannot grow stays as it was.
//
// Sizes, counts and positions are unsigned 32-bit byte counts. The virtual
// operations are declared in a fixed slot order that derived classes keep.
class MwData {
 public:
  MwData();
  MwData(const MwData& other);
  MwData& operator=(const MwData& other);

  virtual ~MwData();
  // Sets the stored length to n when n fits the capacity; returns
  // the stored length after the call.
  virtual uint32_t setLength(uint32_t n);
  // The stored length.
  virtual uint32_t length() const;
  // Grows or shrinks the storage by the sizing rule. False, with the
  // buffer unchanged, when the storage cannot be had.
  [[nodiscard]] virtual bool reserve(uint32_t size);
  // Hands the storage to the caller (who frees it with free()) and
  // leaves the buffer empty. Either out pointer may be null.
  virtual char* detach(uint32_t* outLength, uint32_t* outCapacity);
  // Clears and frees the storage.
  virtual void release();
  // Stored length 0; the storage is kept, its first byte zeroed.
  virtual void clear();
  // Exact comparison with count bytes.
  virtual bool equals(const char* bytes, uint32_t count) const;
  // Exact comparison with another buffer.
  virtual bool equals(const MwData& other) const;
  // Copies count bytes in (a null pointer sets the length without
  // copying), with room for at least capacityHint bytes. Returns the stored
  // length; copies as much as fits when the storage cannot grow.
  virtual uint32_t assign(const char* bytes, uint32_t count,
                          uint32_t capacityHint = 0);
  // Copies another buffer's stored bytes.
  virtual uint32_t assign(const MwData& other);
  // Copies at most count bytes from offset into dst (dstSize bytes).
  // An offset past the stored length copies nothing.
  virtual uint32_t copyTo(char* dst, uint32_t dstSize, uint32_t offset,
                          uint32_t count) const;
  // Copies at most dstSize bytes from the start into dst.
  virtual uint32_t copyTo(char* dst, uint32_t dstSize) const;
  // target.assign() of the range [offset, offset + count), cut to
  // the stored bytes (an offset past them gives an empty range).
  virtual void mid(MwData& target, uint32_t offset, uint32_t count) const;
  // Replaces [pos, pos + count) by the decimal text of value.
  virtual void replaceWithNumber(uint32_t pos, uint32_t count, int32_t value);
  // Replaces [pos, pos + count) by the byte c.
  virtual void replaceWithChar(uint32_t pos, uint32_t count, char c);
  // Replaces [pos, pos + count) by byteCount bytes (a null pointer
  // opens a gap of byteCount bytes); pos and count are cut to the stored
  // bytes. Unchanged when the storage cannot grow.
  virtual void replace(uint32_t pos, uint32_t count, const char* bytes,
                       uint32_t byteCount);
  // replace() with the other buffer's stored bytes.
  virtual void replace(uint32_t pos, uint32_t count, const MwData& other);

  // The storage (null when there is none), its stored length and its size.
  char* storage() { return storage_; }
  const char* storage() const { return storage_; }
  uint32_t storedLength() const { return storedLength_; }
  uint32_t capacity() const { return capacity_; }

 protected:
  char* storage_;
  uint32_t storedLength_;
  uint32_t capacity_;
  // Set for storage that the buffer does not own; nothing in the system sets
  // it, but reserve() and release() honour it.
  bool borrowed_;
};

// The reallocation function behind every buffer: realloc unless a test
// replaced it to count requests or to make them fail. Blocks are always
// returned with free.
using MwReallocFunction = void* (*)(void* block, size_t size);

// Installs fn (null restores realloc) and returns the function used before.
// For tests only; not safe while other threads use buffers.
MwReallocFunction SetMwReallocForTesting(MwReallocFunction fn);
