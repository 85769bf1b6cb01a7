#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

// Small helpers shared by the runtime tests.

// Polls `done` every 5 ms until it is true or `timeoutMs` has passed;
// returns its last value.
template <typename Predicate>
bool WaitUntil(Predicate done, int timeoutMs = 10000) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Milliseconds on the steady clock, independent of the clock under test.
inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline void SleepMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A new empty directory in the system's directory for temporary files
// (TMPDIR where it is set), named prefix and a part no other directory
// there has; empty when none can be made. The caller removes it.
inline std::string MakeTempDir(const std::string& prefix) {
  static std::atomic<uint32_t> made{0};
  std::error_code error;
  const std::filesystem::path base =
      std::filesystem::temp_directory_path(error);
  if (error) return "";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto stamp =
        std::chrono::steady_clock::now().time_since_epoch().count();
    const std::filesystem::path dir =
        base / (prefix + std::to_string(stamp) + "." + std::to_string(++made));
    // False, without an error, when the name is taken.
    if (std::filesystem::create_directory(dir, error)) return dir.string();
    if (error) return "";
  }
  return "";
}
