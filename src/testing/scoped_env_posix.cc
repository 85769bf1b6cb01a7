/*
 * Sets and restores environment variables with getenv, setenv and unsetenv. Each constructor
 * records the old state before changing it, and the destructor puts that state back.
 */
#include <stdlib.h>

#include "testing/scoped_env.h"

const char* const kSystemTempVariable = "TMPDIR";

namespace {

constexpr char kConfigDirVariable[] = "MARBLEWICK_CONFIG_DIR";

// Notes in *had and *saved what name holds, then sets it to value (null:
// unsets it).
void Replace(const char* name, const char* value, bool* had,
             std::string* saved) {
  const char* old = ::getenv(name);
  *had = old != nullptr;
  // The old value is copied because setenv may invalidate the pointer that getenv returned.
  if (*had) *saved = old;
  if (value != nullptr) {
    ::setenv(name, value, 1);
  } else {
    ::unsetenv(name);
  }
}

void Restore(const char* name, bool had, const std::string& saved) {
  if (had) {
    ::setenv(name, saved.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Runs during static initialisation, before any test. The overwrite flag 0 keeps a value that is
// already set.
const bool kHealthMemoryOff = ::setenv("MARBLEWICK_HEALTH_FILE", "", 0) == 0;

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  Replace(name, value, &had_, &saved_);
}

ScopedEnv::~ScopedEnv() { Restore(name_.c_str(), had_, saved_); }

ScopedConfigDir::ScopedConfigDir(const char* dir) {
  // A null dir sets the variable empty rather than unsetting it.
  Replace(kConfigDirVariable, dir != nullptr ? dir : "", &had_, &saved_);
}

ScopedConfigDir::~ScopedConfigDir() {
  Restore(kConfigDirVariable, had_, saved_);
}
