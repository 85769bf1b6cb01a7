#include "client/file_request_roots.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(FileRequestRootsSyntax, SplitsTrimsAndUnquotes) {
  struct Case {
    std::string value;
    std::vector<std::string> roots;
    bool wellFormed;
  };
  const Case kCases[] = {
      {"", {}, true},
      {" ;; \t; ", {}, true},
      {"/srv/a", {"/srv/a"}, true},
      {"/srv/a;/srv/b/", {"/srv/a", "/srv/b/"}, true},
      {" /srv/a \t; /srv/b", {"/srv/a", "/srv/b"}, true},
      {"/srv/with space;/x", {"/srv/with space", "/x"}, true},
      {"\"/srv/odd;name\";/x", {"/srv/odd;name", "/x"}, true},
      {" \" /srv/blank \" ; /x", {" /srv/blank ", "/x"}, true},
      {"\"\";/x", {"/x"}, true},
      {"C:\\web\\files;D:\\shared", {"C:\\web\\files", "D:\\shared"}, true},
      // Text after a closing quote spoils that entry only.
      {"\"/srv/a\"b;/x", {"/x"}, false},
      {"\"/srv/a\" b c;/x", {"/x"}, false},
      // An unclosed quote takes the rest of the value with it.
      {"/x;\"/srv/a;/y", {"/x"}, false},
      // A quote inside an unquoted entry is an ordinary character.
      {"/srv/a\"b", {"/srv/a\"b"}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    std::vector<std::string> roots = {"left over"};
    EXPECT_EQ(parseFileRequestRoots(c.value, &roots), c.wellFormed);
    EXPECT_EQ(roots, c.roots);
  }
}

TEST(FileRequestRootsSyntax, LogTextEscapesControlBytes) {
  EXPECT_EQ(printablePath("/srv/a/x.txt"), "/srv/a/x.txt");
  EXPECT_EQ(printablePath(std::string("/a\nb\r\0c\x7f\xc3\xa9", 10)),
            "/a\\x0Ab\\x0D\\x00c\\x7F\xc3\xa9");
}

TEST(FileRequestRoots, UnconfinedAdmitsEverythingAndEmptyRootsNothing) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no \"/\" that is the root of every path "
                  "(local_file_win32_test.cc checks the roots there)";
#endif
  EXPECT_TRUE(FileRequestRoots().admits("/etc/passwd"));
  const FileRequestRoots none = FileRequestRoots::confinedTo({});
  EXPECT_TRUE(none.confined());
  EXPECT_FALSE(none.admits("/etc/passwd"));
  // Roots that name no directory, or are relative, admit nothing.
  const FileRequestRoots unusable = FileRequestRoots::confinedTo(
      {"/no/such/directory", "etc", "/etc/passwd"});
  EXPECT_FALSE(unusable.admits("/etc/passwd"));
  EXPECT_FALSE(unusable.admits("/no/such/directory/x"));
  // The root "/" admits every absolute path.
  EXPECT_TRUE(FileRequestRoots::confinedTo({"/"}).admits("/etc/passwd"));
}

}  // namespace
