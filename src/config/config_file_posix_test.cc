#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/config_file.h"
#include "config/config_test_support.h"
#include "gtest/gtest.h"

// What only a POSIX system can set up: devices, file modes and users, and
// a limit on the size of the files a process writes.

namespace {

using config_test::AddContent;
using config_test::ConfigFileTest;
using config_test::Content;
using config_test::JournalOf;
using config_test::MakeStanza;
using config_test::OpenMessage;
using config_test::ReadBytes;
using config_test::WriteBytes;

TEST_F(ConfigFileTest, WriteFailuresAreLogged) {
  // A device can be opened and locked, but not resized. It is reached
  // through a link, so that its journal stays in the test's directory.
  const std::string device = PathOf("device.ini");
  ASSERT_EQ(0, symlink("/dev/null", device.c_str()));
  ConfigFile onDevice(device.c_str(), "Index");
  EXPECT_FALSE(onDevice.Write(false));
  log.ExpectOnly("[" + std::string(std::strerror(EINVAL)) +
                 "] could not change size of the file " + device);
  // A failure after the journal was complete leaves it to the readers.
  EXPECT_TRUE(config_test::Exists(device + ".journal"));

  // A journal that cannot be created stops the write before the file.
  log.Clear();
  auto file = FileWith("[old]\r\n");
  ASSERT_EQ(0, mkdir(PathOf("t.ini.journal").c_str(), 0700));
  file->AddStanza(MakeStanza("new", {}), false);
  EXPECT_FALSE(file->Write(false));
  log.ExpectOnly(OpenMessage(PathOf("t.ini.journal"), EISDIR));
  EXPECT_EQ("[old]\r\n", ReadBytes(PathOf("t.ini")));
  ASSERT_EQ(0, rmdir(PathOf("t.ini.journal").c_str()));
}

// Where the web server's user may write clients.ini but not create files
// beside it, saving goes on through the single write alone.
TEST_F(ConfigFileTest, SavesWithoutAJournalWhereTheDirectoryRefusesOne) {
  const std::string dir = PathOf("shared");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  const std::string path = dir + "/c.ini";
  WriteBytes(path, "[old]\r\n");
  ASSERT_EQ(0, chmod(path.c_str(), 0666));
  // Root may create files anywhere: the writer runs as nobody then, and the
  // test's own directory must let nobody through.
  const bool root = geteuid() == 0;
  ASSERT_EQ(0, chmod(PathOf("").c_str(), 0755));
  if (!root) {
    ASSERT_EQ(0, chmod(dir.c_str(), 0555));
  }
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    ConfigFile file(path.c_str(), "Index");
    if (!file.Read()) _exit(2);
    file.AddStanza(MakeStanza("new", {}), false);
    _exit(file.Write(false) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  if (!root) chmod(dir.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("[old]\r\n\r\n[new]\r\n\r\n", ReadBytes(path));
  EXPECT_FALSE(config_test::Exists(path + ".journal"));
}

// A child limited to 100-byte files writes content, more than that, over
// path: the write past the limit fails with EFBIG, and Write must say so.
void ExpectWriteFailsPast100Bytes(const std::string& path,
                                  const Content& content) {
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    ConfigFile file(path.c_str(), "Index");
    AddContent(file, content);
    _exit(file.Write(false) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "Write reported success";
}

TEST_F(ConfigFileTest, WriteFailsWhenTheBytesCannotBeWritten) {
  // The write fails on the journal, so the file keeps its content and the
  // cut journal goes.
  const std::string path = PathOf("limited.ini");
  WriteBytes(path, "[old]\r\n");
  ASSERT_NO_FATAL_FAILURE(ExpectWriteFailsPast100Bytes(
      path, {{"a", {{"k", std::string(60, 'v')}}},
             {"b", {{"k", std::string(60, 'v')}}}}));
  EXPECT_EQ("[old]\r\n", ReadBytes(path));
  EXPECT_FALSE(config_test::Exists(path + ".journal"));
}

// A writer that fails on its own journal (here: a file size limit below it)
// has copied a complete journal that a killed writer left over the file all
// the same.
TEST_F(ConfigFileTest, WriterFailingOnItsJournalHasRepairedTheFile) {
  const std::string kLeft = "[Index]\r\na=\r\n\r\n[a]\r\nk=1\r\n\r\n";
  const std::string kMixed = kLeft + "[ol" + std::string(3000, 'd');
  WriteBytes(PathOf("t.ini"), kMixed);
  WriteBytes(PathOf("t.ini.journal"), JournalOf(kLeft));
  const std::string path = PathOf("t.ini");
  ASSERT_NO_FATAL_FAILURE(ExpectWriteFailsPast100Bytes(
      path, {{"big", {{"k", std::string(500, 'v')}}}}));
  EXPECT_EQ(kLeft, ReadBytes(path));
  EXPECT_FALSE(config_test::Exists(PathOf("t.ini.journal")));
  EXPECT_TRUE(log.texts.empty());
}

}  // namespace
