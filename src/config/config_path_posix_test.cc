/*
 * Checks GetConfigFilePath and GetConfigDirectory on POSIX against MARBLEWICK_CONFIG_DIR, which
 * ScopedEnv sets or clears for each test. The cases cover the built-in directory when the variable
 * is unset, the single "/" always added, the longest setting taken, and buffer sizes at the edge.
 */
#include <string>

#include "config/config_path.h"
#include "gtest/gtest.h"
#include "testing/scoped_env.h"

namespace {

constexpr char kVariable[] = "MARBLEWICK_CONFIG_DIR";

TEST(ConfigPath, UnsetVariableUsesTheBuiltInDirectory) {
  ScopedEnv variable(kVariable, nullptr);
  MwText path;
  ASSERT_TRUE(GetConfigFilePath("clients.ini", path));
  EXPECT_EQ(std::string(MW_CONFIG_DIR) + "/clients.ini", path.cStr());
}

TEST(ConfigPath, DirectoryGetsOneAddedSeparator) {
  struct Case {
    std::string dir;
    const char* file;
    std::string want;
  };
  // Only "/" is turned into the separator, so "C:\\mw" and the file name stay as given, and a
  // trailing "/" still gets a second one.
  const Case kCases[] = {
      {"/srv/mw", "clients.ini", "/srv/mw/clients.ini"},
      {"/srv/mw/", "clients.ini", "/srv/mw//clients.ini"},
      {"C:\\mw", "sub/x.ini", "C:\\mw/sub/x.ini"},
      {"rel", "", "rel/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir);
    ScopedEnv variable(kVariable, c.dir.c_str());
    MwText path;
    ASSERT_TRUE(GetConfigFilePath(c.file, path));
    EXPECT_EQ(c.want, path.cStr());
    char buffer[300];
    ASSERT_TRUE(GetConfigDirectory(buffer, sizeof buffer));
    EXPECT_EQ(c.dir + "/", buffer);
  }
}

TEST(ConfigPath, TooLongOrEmptySettingFails) {
  struct Case {
    std::string dir;
    bool ok;
  };
  // GetConfigFilePath passes size 255, which offers the setting 253 bytes with its terminator. So
  // 252 characters fit and 253 fail.
  const Case kCases[] = {
      {std::string(252, 'd'), true},
      {std::string(253, 'd'), false},
      {std::string(1000, 'd'), false},
      {"", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.dir.size());
    ScopedEnv variable(kVariable, c.dir.c_str());
    // Shows that out is left alone on failure.
    MwText path("untouched");
    EXPECT_EQ(c.ok, GetConfigFilePath("clients.ini", path));
    EXPECT_EQ(c.ok ? c.dir + "/clients.ini" : "untouched", path.cStr());
  }
}

TEST(ConfigPath, DirectoryFitsTheSizeGiven) {
  ScopedEnv variable(kVariable, "abcd");
  char buffer[8];
  // "abcd" needs 5 bytes of the size - 2 offered; with "/" it fills 6.
  EXPECT_FALSE(GetConfigDirectory(buffer, 6));
  ASSERT_TRUE(GetConfigDirectory(buffer, 7));
  EXPECT_STREQ("abcd/", buffer);
  // Below the minimum size of 3, it fails before the setting is read.
  EXPECT_FALSE(GetConfigDirectory(buffer, 2));
}

}  // namespace
