/*
 * Checks the Windows LocalFile functions against real files in a temporary directory. Each file
 * case runs find(), which turns the path into the handle's final path. That text goes to
 * FileRequestRoots::admits. The file is then read through openFound(), which needs the descriptor
 * find() left open. resolveDirectory and fileModificationTime are checked on their own, the latter
 * in seconds since 1970.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "client/file_request_roots.h"
#include "client/local_file.h"
#include "testing/temp_dir.h"

// The files of file requests on Windows: paths resolve to the system's
// final path with "/" separators, and the roots admit what lies inside
// them whichever way the request spells it.

namespace {

TEST(LocalFileWin32, RootsAdmitOnlyFilesResolvedInsideThem) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  namespace fs = std::filesystem;
  const std::string base = dir.path();
  fs::create_directories(base + "\\srv\\a\\sub");
  fs::create_directories(base + "\\srv\\ab");
  ASSERT_TRUE(writeTestFile(base + "\\srv\\a\\in.txt", "inside"));
  ASSERT_TRUE(writeTestFile(base + "\\srv\\a\\sub\\deep.txt", "deep"));
  ASSERT_TRUE(writeTestFile(base + "\\srv\\ab\\x.txt", "sibling"));
  ASSERT_TRUE(writeTestFile(base + "\\secret.txt", "secret"));

  const FileRequestRoots roots =
      FileRequestRoots::confinedTo({base + "/srv/a/"});
  struct Case {
    std::string path;
    bool admitted;
  };
  // Cases mix separators, ".." and letter case; the last three check that a ".." climb out of the
  // root, and the sibling "ab" whose name begins with the root's, are refused.
  const Case kCases[] = {
      {base + "\\srv\\a\\in.txt", true},
      {base + "/srv/a/sub/deep.txt", true},
      {base + "\\srv\\a\\sub\\..\\in.txt", true},
      {base + "\\SRV\\A\\IN.TXT", true},  // names are case-blind here
      {base + "\\srv\\a\\..\\..\\secret.txt", false},
      {base + "\\srv\\a\\sub\\..\\..\\ab\\x.txt", false},
      {base + "\\srv\\ab\\x.txt", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    LocalFile file;
    std::string resolved;
    // find() succeeds for refused files too: LocalFile knows no roots, so openFound() and read()
    // still reach the file, and only admits() decides.
    ASSERT_TRUE(file.find(c.path.c_str(), &resolved));
    EXPECT_EQ(std::string::npos, resolved.find('\\')) << resolved;
    EXPECT_EQ(c.admitted, roots.admits(resolved)) << resolved;
    ASSERT_TRUE(file.openFound());
    char bytes[16];
    EXPECT_GT(file.read(bytes, sizeof bytes), 0);
  }
}

TEST(LocalFileWin32, DirectoriesDevicesAndMissingFilesAreNotOpened) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The two device-namespace names fail in IsDeviceNamespace before anything is opened;
  // openFound() then fails because each failed find() closed its descriptor.
  const std::string paths[] = {dir.path(), dir.file("missing.txt"),
                               "NUL",      "\\\\.\\pipe\\mwcgi-test",
                               "//./NUL",  ""};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    LocalFile file;
    std::string resolved;
    EXPECT_FALSE(file.open(path.c_str()));
    EXPECT_FALSE(file.find(path.c_str(), &resolved));
    EXPECT_TRUE(resolved.empty());
    EXPECT_FALSE(file.openFound());
  }
}

TEST(LocalFileWin32, RootsMustBeAbsoluteDirectories) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  ASSERT_TRUE(writeTestFile(dir.file("f.txt"), "x"));
  std::string resolved;
  EXPECT_TRUE(resolveDirectory(dir.path().c_str(), &resolved));
  EXPECT_EQ(std::string::npos, resolved.find('\\')) << resolved;
  EXPECT_NE('/', resolved.back());
  // Refused in turn by IsAbsolute, by the directory attribute, by CreateFileA finding nothing, and
  // by IsDeviceNamespace.
  const std::string bad[] = {"relative\\dir", dir.file("f.txt"),
                             dir.file("missing"), "\\\\.\\C:"};
  for (const std::string& path : bad) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(resolveDirectory(path.c_str(), &resolved));
  }
}

TEST(LocalFileWin32, ModificationTimeIsInSecondsSince1970) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("dated.txt");
  ASSERT_TRUE(writeTestFile(path, "x"));
  // Stored as (1700000000 + 11644473600) * 10000000 ticks since 1601; fileModificationTime divides
  // by 10000000 and subtracts 11644473600 to get 1700000000 back.
  ASSERT_TRUE(setModificationTime(path, 1700000000));
  int64_t seconds = 0;
  ASSERT_TRUE(fileModificationTime(path.c_str(), &seconds));
  EXPECT_EQ(1700000000, seconds);
  EXPECT_FALSE(fileModificationTime(dir.file("missing").c_str(), &seconds));
}

}  // namespace
