#include <gtest/gtest.h>

#include <string>

#include "client/body_spool.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

// The spool on Windows: a file with a name while it is open (it is
// deleted on close), in the configured folder when it can be, else in the
// system's temporary folder.

namespace {

TEST(BodySpoolWin32, LiesInTheConfiguredFolderElseTheSystemOneAndGoesOnClose) {
  TempDir configured;
  TempDir system;
  ASSERT_FALSE(configured.path().empty());
  ASSERT_FALSE(system.path().empty());
  ScopedEnv tmp(kSystemTempVariable, system.path().c_str());
  const std::string missing = configured.file("missing");
  struct Case {
    const char* variable;
    const std::string* wantIn;
    const std::string* notIn;
  };
  const Case kCases[] = {
      {configured.path().c_str(), &configured.path(), &system.path()},
      {missing.c_str(), &system.path(), &configured.path()},
      {nullptr, &system.path(), &configured.path()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.variable != nullptr ? c.variable : "(unset)");
    ScopedEnv variable("MARBLEWICK_TEMP_DIR", c.variable);
    BodySpool spool;
    ASSERT_TRUE(spool.open(ReadSpoolSettings()));
    ASSERT_TRUE(spool.append("abc", 3));
    EXPECT_EQ(1, countUnnamedFilesIn(*c.wantIn));
    EXPECT_EQ(0, countUnnamedFilesIn(*c.notIn));
    char bytes[3];
    EXPECT_EQ(3, spool.readAt(0, bytes, sizeof bytes));
    EXPECT_EQ(0, spool.readAt(3, bytes, sizeof bytes));
    spool.close();
    EXPECT_EQ(0, countUnnamedFilesIn(*c.wantIn));
  }
}

// No call moves standard input into the file: the caller reads it.
TEST(BodySpoolWin32, StandardInputIsReadTheOrdinaryWay) {
  BodySpool spool;
  bool readRest = false;
  EXPECT_EQ(-1, spool.appendFromStandardInput(10, &readRest));
  EXPECT_TRUE(spool.broken());
  ASSERT_TRUE(spool.open(ReadSpoolSettings()));
  EXPECT_EQ(0, spool.appendFromStandardInput(10, &readRest));
  EXPECT_TRUE(readRest);
  EXPECT_FALSE(spool.broken());
  EXPECT_EQ(0u, spool.length());
}

}  // namespace
