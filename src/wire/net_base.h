#pragma once

#include <cstdint>

// Buffered byte stream over an abstract transport, with one 4096-byte buffer
// that serves either direction. Writing gathers small items and sends them in
// as few raw writes as possible; reading receives in pieces of up to 4096
// bytes (larger reads go straight into the caller's memory). The stream is
// in one mode at a time: a read while output waits fails, and so does a write
// while input remains. Destruction neither flushes nor closes the transport.
//
// The transport operations are pure virtual; the virtual operations are
// declared in a fixed slot order that derived classes keep.
class NetBase {
 public:
  static constexpr uint32_t kBufferSize = 4096;
  // The largest piece a read hands to one rawRead() when it bypasses the
  // buffer.
  static constexpr uint32_t kMaxDirectRead = 1u << 20;
  // The largest piece of a large item that a write hands to one rawWrite().
  static constexpr uint32_t kMaxDirectWrite = 1u << 20;

  NetBase();
  NetBase(const NetBase&) = delete;
  NetBase& operator=(const NetBase&) = delete;

 protected:
  // Reads at most maxCount bytes into bytes: the count read, 0 when
  // the peer has closed, -1 on error.
  virtual int rawRead(char* bytes, uint32_t maxCount) = 0;
  // Writes count bytes: the count written, -1 on error.
  virtual int rawWrite(const char* bytes, uint32_t count) = 0;
  // Called before each receive; 0 cancels it.
  virtual int beforeRawRead();
  // Called after each receive, whatever its result.
  virtual void afterRawRead();
  // Called before each group of raw writes; 0 cancels the group.
  virtual int beforeRawWrite();
  // Called after each group of raw writes.
  virtual void afterRawWrite();
  // Host byte order to wire byte order.
  virtual uint32_t hostToWire(uint32_t value) = 0;
  // Wire byte order to host byte order.
  virtual uint32_t wireToHost(uint32_t value) = 0;

 public:
  virtual ~NetBase();
  // Sets the transport's wait time-out; returns the previous one.
  virtual uint32_t setIoTimeout(uint32_t ms) = 0;

  // Buffered output. Fails when input remains unconsumed, when bytes is
  // null, or when a raw write sends less than asked (which also clears
  // healthy()).
  [[nodiscard]] bool write(const void* bytes, uint32_t count);
  // Fills bytes with exactly count bytes of input, receiving as often as
  // needed. Fails when output waits to be sent, when bytes is null, or when
  // the peer closes or errs first; the bytes delivered so far are consumed.
  [[nodiscard]] bool read(void* bytes, uint32_t count);
  // Sends the bytes waiting in the buffer. Fails while unconsumed input
  // remains; a short raw write keeps the bytes and clears healthy().
  [[nodiscard]] bool flush();
  // When writing, flush(); then, in either mode, the buffer is emptied
  // (while reading this drops unconsumed input). False when the flush failed.
  [[nodiscard]] bool finishWrite();

  // False once a raw write came up short or a frame mark was wrong; never
  // true again.
  bool healthy() const { return healthy_; }
  // Total bytes handed to readers and accepted from writers.
  uint32_t bytesRead() const { return bytesRead_; }
  uint32_t bytesWritten() const { return bytesWritten_; }
  // True while the buffer holds received bytes.
  bool reading() const { return reading_; }
  // Valid bytes in the buffer: waiting to be sent, or received.
  uint32_t fillPos() const { return fillPos_; }

 protected:
  // For the message layer, which marks the stream on a wrong frame mark.
  void markUnhealthy() { healthy_ = false; }

 private:
  // Receives up to kBufferSize bytes into the emptied buffer.
  // REQUIRES: reading (read() has ended any writing).
  bool fill();
  // Receives at most count bytes straight into dst, bypassing the buffer;
  // the count received, or -1.
  int receiveDirect(char* dst, uint32_t count);
  void emptyBuffer() { readPos_ = fillPos_ = 0; }

  char* buffer_;
  char bufferBytes_[kBufferSize];
  bool reading_;
  uint32_t readPos_;
  uint32_t fillPos_;
  uint32_t bytesRead_;
  uint32_t bytesWritten_;
  bool healthy_;
};
