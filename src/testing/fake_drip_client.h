#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "wire/drip_client.h"

// Test transport: records every raw write and serves raw reads from a
// script of pieces. A read takes at most the front piece (so a piece
// boundary is a short read); an exhausted script reads as the peer having
// closed, or as an error when endWithError is set. Integers go big-endian.
class FakeDripClient : public DripClient {
 public:
  // Appends a piece that one or more raw reads will serve.
  void serve(const std::string& piece) { script.push_back(piece); }
  // All raw writes joined.
  std::string written() const {
    std::string all;
    for (const std::string& w : writes) all += w;
    return all;
  }
  std::vector<size_t> writeSizes() const {
    std::vector<size_t> sizes;
    for (const std::string& w : writes) sizes.push_back(w.size());
    return sizes;
  }

  uint32_t setIoTimeout(uint32_t ms) override {
    const uint32_t previous = timeoutMs;
    timeoutMs = ms;
    return previous;
  }

  std::vector<std::string> writes;
  std::deque<std::string> script;
  std::vector<uint32_t> readAsks;  // maxCount of every raw read
  bool endWithError = false;
  // When >= 0, every raw write sends at most this many bytes.
  int shortWriteLimit = -1;
  int allowReads = 1;   // beforeRawRead's answer
  int allowWrites = 1;  // beforeRawWrite's answer
  int afterReads = 0;
  int afterWrites = 0;
  uint32_t timeoutMs = 0;

 protected:
  int rawRead(char* bytes, uint32_t maxCount) override {
    readAsks.push_back(maxCount);
    if (script.empty()) return endWithError ? -1 : 0;
    std::string& front = script.front();
    const size_t n = std::min<size_t>(front.size(), maxCount);
    std::memcpy(bytes, front.data(), n);
    front.erase(0, n);
    if (front.empty()) script.pop_front();
    return static_cast<int>(n);
  }
  int rawWrite(const char* bytes, uint32_t count) override {
    uint32_t n = count;
    if (shortWriteLimit >= 0 && n > static_cast<uint32_t>(shortWriteLimit)) {
      n = static_cast<uint32_t>(shortWriteLimit);
    }
    writes.emplace_back(bytes, n);
    return static_cast<int>(n);
  }
  int beforeRawRead() override { return allowReads; }
  void afterRawRead() override { ++afterReads; }
  int beforeRawWrite() override { return allowWrites; }
  void afterRawWrite() override { ++afterWrites; }
  uint32_t hostToWire(uint32_t value) override { return toBigEndian(value); }
  uint32_t wireToHost(uint32_t value) override { return toBigEndian(value); }

 private:
  static uint32_t toBigEndian(uint32_t value) {
    if constexpr (std::endian::native == std::endian::little) {
      return __builtin_bswap32(value);
    } else {
      return value;
    }
  }
};
