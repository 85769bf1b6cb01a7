/*
 * Shared helpers for the fuzz targets: a scratch directory created once and removed at exit, a
 * whole-file writer, a forward-only reader over the fuzz input, and an aborting check.
 * ScratchDirectory creates the directory on first use and registers RemoveScratch with atexit.
 * Input keeps one position that only moves forward, and takes past the end yield zeros or empty
 * strings. Every failure goes through Fail, which aborts.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace fuzz {

namespace {

// Null until the first ScratchDirectory call; it is never freed.
std::string* scratch = nullptr;

void RemoveScratch() {
  if (scratch == nullptr) return;
  if (DIR* dir = opendir(scratch->c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = *scratch + "/" + name;
      // unlink fails on a directory, so rmdir is tried then, which removes only an empty one.
      if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
    closedir(dir);
  }
  rmdir(scratch->c_str());
}

}  // namespace

const std::string& ScratchDirectory() {
  if (scratch == nullptr) {
    // Memory-backed where there is such a place: the configuration writer
    // syncs every file it writes, which a disk would make slow.
    char shm[] = "/dev/shm/mwcgi-fuzz-XXXXXX";
    char tmp[] = "/tmp/mwcgi-fuzz-XXXXXX";
    // mkdtemp fills in the Xs in place, so pattern points at whichever array succeeded; /tmp is
    // tried only when /dev/shm fails.
    char* pattern = mkdtemp(shm) != nullptr ? shm : mkdtemp(tmp);
    if (pattern == nullptr) Fail("no scratch directory");
    scratch = new std::string(pattern);
    std::atexit(RemoveScratch);
  }
  return *scratch;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) Fail("cannot write a scratch file");
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose runs even after a short write, so the file is closed before aborting.
  if (std::fclose(file) != 0 || !ok) Fail("cannot write a scratch file");
}

// At the end this gives 0 and leaves pos_ unchanged.
uint8_t Input::Byte() { return pos_ < size_ ? data_[pos_++] : 0; }

uint32_t Input::Int() {
  uint32_t value = 0;
  // Big-endian: bytes 01 02 03 04 give 0x01020304; with only 01 02 left, 0x01020000.
  for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
  return value;
}

std::string Input::Piece() {
  std::string piece;
  while (pos_ < size_) {
    const uint8_t c = data_[pos_++];
    // The 0xFF is consumed but not kept, so the next Piece starts after it.
    if (c == 0xFF) break;
    piece.push_back(static_cast<char>(c));
  }
  return piece;
}

std::string Input::Rest() {
  std::string rest;
  if (pos_ < size_) rest.assign(data_ + pos_, data_ + size_);
  pos_ = size_;
  return rest;
}

void Fail(const char* what) {
  std::fprintf(stderr, "property broken: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace fuzz
