#include <windows.h>

#include <filesystem>
#include <string>

#include "config/config_file.h"
#include "gtest/gtest.h"
#include "testing/config_fixture.h"

namespace {

using config_test::ConfigFileTest;
using config_test::MakeStanza;
using config_test::ReadBytes;

// Windows refuses to open a directory as a file as it refuses a file that
// may not be created: the journal counts as not allowed, and the save goes
// on through the single write alone.
TEST_F(ConfigFileTest, DirectoryInTheJournalsPlaceLeavesTheSingleWrite) {
  auto file = FileWith("[old]\r\n");
  ASSERT_TRUE(std::filesystem::create_directory(PathOf("t.ini.journal")));
  file->AddStanza(MakeStanza("new", {}), false);
  EXPECT_TRUE(file->Write(false));
  EXPECT_EQ("[new]\r\n\r\n", ReadBytes(PathOf("t.ini")));
  EXPECT_TRUE(std::filesystem::is_directory(PathOf("t.ini.journal")));
  EXPECT_TRUE(log.texts.empty());
}

}  // namespace
