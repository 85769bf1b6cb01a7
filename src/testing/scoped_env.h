#pragma once

#include <string>

// Environment variables and the configuration directory set for the life
// of a scope.
//
// A program that links this keeps the host-wide memory of servers that are
// down out of its tests: MARBLEWICK_HEALTH_FILE is set empty at its start
// unless it is set already, or until a test points it at a table of its
// own. Tests of many processes run at once on the same ports, and the
// host's table would carry one test's marks into another.

// The variable that names the system's temporary directory: TMPDIR on a
// POSIX system, TMP on Windows.
extern const char* const kSystemTempVariable;

// Sets (or, with null, unsets) an environment variable for the life of the
// scope, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string saved_;
};

// Names dir as the configuration directory for the life of the scope (null
// or empty: none is named), then puts back what was there. POSIX: the
// variable MARBLEWICK_CONFIG_DIR. Windows: the registry value "Path" that
// the gateway reads, which every process shares: tests that use it run one
// at a time there.
class ScopedConfigDir {
 public:
  explicit ScopedConfigDir(const char* dir);
  ~ScopedConfigDir();
  ScopedConfigDir(const ScopedConfigDir&) = delete;
  ScopedConfigDir& operator=(const ScopedConfigDir&) = delete;

 private:
  bool had_ = false;
  unsigned long savedType_ = 0;
  std::string saved_;
};
