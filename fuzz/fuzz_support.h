#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Shared by the fuzz targets: a scratch directory, the input split into
// pieces, and a check that stops the run with a message.

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

// A directory of its own for the run, removed with its files at exit.
// Created on the first call; the path never changes afterwards.
const std::string& ScratchDirectory();
// Writes bytes as the whole content of the file at path; aborts on failure.
void WriteFile(const std::string& path, const std::string& bytes);

// Reads an input front to back. Takes never fail: past the end they give
// zeros and empty strings, so every input means something.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte();
  uint32_t Int();
  // The bytes up to the next byte 0xFF (dropped) or the end.
  std::string Piece();
  // Everything not yet taken.
  std::string Rest();
  bool AtEnd() const { return pos_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Reports a broken property with the input's context and aborts, which the
// fuzzer records as a finding.
[[noreturn]] void Fail(const char* what);
#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::fuzz::Fail(#condition " at " __FILE__))

}  // namespace fuzz
