#include "wire/net_base.h"

#include <algorithm>
#include <cstring>

NetBase::NetBase()
    : buffer_(bufferBytes_),
      bufferBytes_{},
      reading_(false),
      readPos_(0),
      fillPos_(0),
      bytesRead_(0),
      bytesWritten_(0),
      healthy_(true) {}

NetBase::~NetBase() = default;

int NetBase::beforeRawRead() { return 1; }

void NetBase::afterRawRead() {}

int NetBase::beforeRawWrite() { return 1; }

void NetBase::afterRawWrite() {}

bool NetBase::write(const void* bytes, uint32_t count) {
  if (bytes == nullptr) return false;
  const char* p = static_cast<const char*>(bytes);
  if (reading_) {
    if (fillPos_ != readPos_) return false;
    emptyBuffer();
    reading_ = false;
  }

  if (count <= kBufferSize - fillPos_) {
    std::memcpy(buffer_ + fillPos_, p, count);
    fillPos_ += count;
    bytesWritten_ += count;
    return true;
  }
  if (!flush()) return false;
  if (count < kBufferSize) {
    std::memcpy(buffer_, p, count);
    fillPos_ = count;
    bytesWritten_ += count;
    return true;
  }

  // A large item leaves straight from the caller's memory in pieces of
  // whole buffers, up to kMaxDirectWrite each; only its tail (1 to
  // kBufferSize bytes) is buffered, so that the rest of the message can
  // follow it in the same raw write.
  if (beforeRawWrite() == 0) return false;
  while (count > kBufferSize) {
    const uint32_t piece =
        std::min((count - 1) / kBufferSize * kBufferSize, kMaxDirectWrite);
    if (rawWrite(p, piece) != static_cast<int>(piece)) {
      healthy_ = false;
      afterRawWrite();
      return false;
    }
    bytesWritten_ += piece;
    p += piece;
    count -= piece;
  }
  std::memcpy(buffer_, p, count);
  fillPos_ = count;
  bytesWritten_ += count;
  afterRawWrite();
  return true;
}

bool NetBase::read(void* bytes, uint32_t count) {
  if (bytes == nullptr) return false;
  // A message must be ended before its answer is read.
  if (!reading_ && fillPos_ > 0) return false;
  reading_ = true;

  char* dst = static_cast<char*>(bytes);
  uint32_t want = count;
  for (;;) {
    const uint32_t n = std::min(fillPos_ - readPos_, want);
    std::memcpy(dst, buffer_ + readPos_, n);
    readPos_ += n;
    bytesRead_ += n;
    dst += n;
    want -= n;
    if (want == 0) return true;

    // The buffer is drained here. What still exceeds a buffer's worth is
    // received straight into the caller's memory, so a large item costs no
    // copy and no 4096-byte round trips; the buffer only ever reads ahead
    // by less than one buffer.
    if (want > kBufferSize) {
      const int got = receiveDirect(dst, std::min(want, kMaxDirectRead));
      if (got <= 0) return false;
      dst += got;
      want -= static_cast<uint32_t>(got);
      bytesRead_ += static_cast<uint32_t>(got);
      continue;
    }
    if (!fill()) return false;
  }
}

bool NetBase::flush() {
  if (fillPos_ <= readPos_) return true;
  if (reading_) return false;
  if (beforeRawWrite() == 0) return false;
  if (rawWrite(buffer_, fillPos_) != static_cast<int>(fillPos_)) {
    healthy_ = false;
    afterRawWrite();
    return false;
  }
  afterRawWrite();
  emptyBuffer();
  return true;
}

bool NetBase::finishWrite() {
  bool ok = true;
  if (!reading_) ok = flush();
  emptyBuffer();
  return ok;
}

bool NetBase::fill() {
  emptyBuffer();
  if (beforeRawRead() == 0) return false;
  const int got = rawRead(buffer_, kBufferSize);
  // A count beyond what was asked would be a broken transport; it is taken
  // as an error rather than trusted.
  const bool ok = got > 0 && static_cast<uint32_t>(got) <= kBufferSize;
  if (ok) fillPos_ = static_cast<uint32_t>(got);
  afterRawRead();
  return ok;
}

int NetBase::receiveDirect(char* dst, uint32_t count) {
  emptyBuffer();
  if (beforeRawRead() == 0) return -1;
  const int got = rawRead(dst, count);
  afterRawRead();
  if (got <= 0 || static_cast<uint32_t>(got) > count) return -1;
  return got;
}
