#include "client/body_spool.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

std::string ReadAll(const BodySpool& spool) {
  std::string bytes(spool.length(), '\0');
  EXPECT_EQ(static_cast<long>(bytes.size()),
            spool.readAt(0, bytes.data(), bytes.size()));
  return bytes;
}

bool IsEmptyDirectory(const std::string& dir) {
  return std::filesystem::is_empty(dir);
}

// The spool lies in the configured directory when it can, else in the
// system's temporary directory, and never under a name.
TEST(BodySpool, OpensInTheConfiguredDirectoryElseTheSystemOne) {
#ifdef _WIN32
  GTEST_SKIP() << "a spool file keeps its name while open on Windows "
                  "(body_spool_win32_test.cc checks the spool there)";
#endif
  TempDir configured;
  TempDir system;
  ScopedEnv tmp(kSystemTempVariable, system.path().c_str());
  struct Case {
    const char* variable;
    const std::string* wantIn;
  };
  const std::string missing = configured.path() + "/missing";
  const Case kCases[] = {
      {configured.path().c_str(), &configured.path()},
      {missing.c_str(), &system.path()},
      {"", &system.path()},
      {nullptr, &system.path()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.variable != nullptr ? c.variable : "(unset)");
    ScopedEnv variable("MARBLEWICK_TEMP_DIR", c.variable);
    BodySpool spool;
    ASSERT_TRUE(spool.open(ReadSpoolSettings()));
    ASSERT_TRUE(spool.append("abc", 3));
    EXPECT_EQ(1, countUnnamedFilesIn(*c.wantIn));
    EXPECT_TRUE(IsEmptyDirectory(configured.path()));
    EXPECT_TRUE(IsEmptyDirectory(system.path()));
    spool.close();
    EXPECT_EQ(0, countUnnamedFilesIn(*c.wantIn));
  }
}

// Neither directory gives a file, or none is set (the settings were never
// read): no spool, rather than a file somewhere else.
TEST(BodySpool, NoUsableDirectoryGivesNoSpool) {
  const SpoolSettings kCases[] = {
      {"/nonexistent/spool", "/nonexistent/tmp"},
      {"", ""},
  };
  for (const SpoolSettings& settings : kCases) {
    SCOPED_TRACE(settings.configured);
    BodySpool spool;
    EXPECT_FALSE(spool.open(settings));
    EXPECT_FALSE(spool.isOpen());
    EXPECT_FALSE(spool.append("x", 1));
  }
}

#ifndef _WIN32
// MARBLEWICK_TEMP_DIR is taken as it is; TMPDIR only when it is an
// absolute path. (On Windows the system names its folder: see
// body_spool_win32_test.cc.)
TEST(SpoolSettings, ComeFromTheEnvironment) {
  struct Case {
    const char* configured;
    const char* tmpdir;
    const char* wantConfigured;
    const char* wantSystem;
  };
  const Case kCases[] = {
      {nullptr, nullptr, "", "/tmp"},
      {"", "", "", "/tmp"},
      {"/srv/spool", "/var/tmp", "/srv/spool", "/var/tmp"},
      {"relative/spool", "relative/tmp", "relative/spool", "/tmp"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << (c.configured ? c.configured : "(unset)") << " "
                 << (c.tmpdir ? c.tmpdir : "(unset)"));
    ScopedEnv configured("MARBLEWICK_TEMP_DIR", c.configured);
    ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    const SpoolSettings settings = ReadSpoolSettings();
    EXPECT_EQ(c.wantConfigured, settings.configured);
    EXPECT_EQ(c.wantSystem, settings.system);
  }
}
#endif

TEST(BodySpool, WritesReadsAndCutsInPlace) {
  const SpoolSettings settings = ReadSpoolSettings();
  BodySpool spool;
  ASSERT_TRUE(spool.open(settings));
  ASSERT_TRUE(spool.append("hello, ", 7));
  ASSERT_TRUE(spool.append("world", 5));
  EXPECT_EQ("hello, world", ReadAll(spool));
  ASSERT_TRUE(spool.writeAt(0, "HELLO", 5));
  EXPECT_EQ(12u, spool.length());
  ASSERT_TRUE(spool.writeAt(10, "LD!", 3));  // reaches past the end
  EXPECT_EQ("HELLO, worLD!", ReadAll(spool));
  ASSERT_TRUE(spool.truncate(5));
  EXPECT_EQ("HELLO", ReadAll(spool));
  char byte = 0;
  EXPECT_EQ(0, spool.readAt(5, &byte, 1));
  EXPECT_FALSE(spool.broken());

  // Writing past the end would leave a hole: refused, and the spool can no
  // longer be trusted.
  EXPECT_FALSE(spool.writeAt(7, "x", 1));
  EXPECT_TRUE(spool.broken());
  ASSERT_TRUE(spool.open(settings));  // a new, empty spool
  EXPECT_FALSE(spool.broken());
  EXPECT_EQ(0u, spool.length());
}

}  // namespace
