#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "gtest/gtest.h"
#include "testing/config_fixture.h"
#include "testing/temp_dir.h"

// What only a POSIX system can set up: devices, FIFOs, symbolic links, file
// modes and users, and a limit on the size of the files a process writes.

namespace {

using config_test::AddContent;
using config_test::ConfigFileTest;
using config_test::Content;
using config_test::JournalOf;
using config_test::JournalOver;
using config_test::MakeStanza;
using config_test::OpenMessage;
using config_test::ReadBytes;

// A journal that cannot be created stops the write before the file.
TEST_F(ConfigFileTest, JournalThatCannotBeCreatedStopsTheWrite) {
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
  writeTestFile(path, "[old]\r\n");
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
  writeTestFile(path, "[old]\r\n");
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
  writeTestFile(PathOf("t.ini"), kMixed);
  writeTestFile(PathOf("t.ini.journal"), JournalOf(kLeft));
  const std::string path = PathOf("t.ini");
  ASSERT_NO_FATAL_FAILURE(ExpectWriteFailsPast100Bytes(
      path, {{"big", {{"k", std::string(500, 'v')}}}}));
  EXPECT_EQ(kLeft, ReadBytes(path));
  EXPECT_FALSE(config_test::Exists(PathOf("t.ini.journal")));
  EXPECT_TRUE(log.texts.empty());
}

// Runs body in a child process: its exit status, or -1 when it did not end
// within timeoutMs, and is killed.
int RunBounded(const std::function<int()>& body, int timeoutMs) {
  pid_t child = fork();
  if (child == -1) return -2;
  if (child == 0) _exit(body());
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

constexpr int kBoundMs = 10000;

// Whoever may write the configuration directory may put a link, a FIFO or
// a directory in the file's place: nothing reads, locks or writes through
// it, and nothing waits on it.
TEST_F(ConfigFileTest, FileThatIsNoRegularFileIsRefused) {
  const std::string kContent = "[a]\r\nk=v\r\n\r\n";
  const std::string target = PathOf("target.ini");
  writeTestFile(target, kContent);
  const std::string link = PathOf("link.ini");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  const std::string fifo = PathOf("fifo.ini");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  const std::string directory = PathOf("dir.ini");
  ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
  const std::string kLinkReason =
      "[" + std::string(std::strerror(ELOOP)) +
      "] could not open file (a symbolic link is not followed) ";
  const std::string kTypeReason = "[not a regular file] could not open file ";
  struct {
    const char* what;
    std::string path;
    std::string readMessage;
    std::string writeMessage;
  } const kCases[] = {
      {"link", link, kLinkReason + link, kLinkReason + link},
      {"FIFO", fifo, kTypeReason + fifo, kTypeReason + fifo},
      {"directory", directory, kTypeReason + directory,
       OpenMessage(directory, EISDIR)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto attempt = [&] {
      ConfigFile file(c.path.c_str(), "Index");
      file.AddStanza(MakeStanza("Index", {{"b", ""}}), false);
      file.AddStanza(MakeStanza("b", {}), false);
      return (file.Read() ? 1 : 0) | (file.FileStamp() != 0 ? 2 : 0) |
             (file.Write(false) ? 4 : 0) | (file.Write(true) ? 8 : 0) |
             (file.SaveStanza("b") ? 16 : 0);
    };
    ASSERT_EQ(0, RunBounded(attempt, kBoundMs)) << "refused, without waiting";
    log.Clear();
    ASSERT_EQ(0, attempt());
    const std::vector<std::string> kWant = {c.readMessage, c.readMessage,
                                            c.writeMessage, c.writeMessage,
                                            c.writeMessage};
    ASSERT_EQ(kWant.size(), log.texts.size());
    for (size_t i = 0; i < kWant.size(); ++i) {
      EXPECT_EQ(log.NoticeFor(kWant[i]), log.texts[i]);
    }
    EXPECT_FALSE(config_test::Exists(c.path + ".journal"));
  }
  EXPECT_EQ(kContent, ReadBytes(target));
}

// What Read logs for a file in the place of the file is the reason that
// ReadQuietly gives, with its code.
TEST_F(ConfigFileTest, ReadQuietlyNamesWhatStandsInTheFilesPlace) {
  const std::string target = PathOf("target.ini");
  writeTestFile(target, "[a]\r\n");
  const std::string link = PathOf("link.ini");
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  const std::string directory = PathOf("dir.ini");
  ASSERT_EQ(0, mkdir(directory.c_str(), 0700));
  struct {
    std::string path;
    ConfigReadCode code;
    std::string message;
  } const kCases[] = {
      {link, ConfigReadCode::kOpen,
       "[" + std::string(std::strerror(ELOOP)) +
           "] could not open file (a symbolic link is not followed) " + link},
      {directory, ConfigReadCode::kNotRegular,
       "[not a regular file] could not open file " + directory},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    ConfigFile file(c.path.c_str(), "Index");
    const ConfigReadResult result = file.ReadQuietly();
    EXPECT_EQ(static_cast<int>(c.code), static_cast<int>(result.code));
    EXPECT_EQ(c.message, result.message);
    EXPECT_TRUE(log.texts.empty());
  }
}

// A FIFO in the journal's place would hold every reader in its open, with
// the file's shared lock, and every writer after them.
TEST_F(ConfigFileTest, FifoInTheJournalsPlaceHoldsNoOne) {
  const std::string path = PathOf("t.ini");
  writeTestFile(path, "[a]\r\nk=v\r\n\r\n");
  ASSERT_EQ(0, mkfifo((path + ".journal").c_str(), 0600));
  const int status = RunBounded(
      [&] {
        ConfigFile file(path.c_str(), "Index");
        if (!file.Read() || file.FindStanza(MwText("a")) == nullptr) return 1;
        if (file.FileStamp() == 0) return 2;
        file.AddStanza(MakeStanza("b", {}), false);
        if (!file.Write(false)) return 3;
        return 0;
      },
      kBoundMs);
  ASSERT_EQ(0, status) << "-1: still waiting after " << kBoundMs << " ms";
  EXPECT_EQ("[a]\r\nk=v\r\n\r\n[b]\r\n\r\n", ReadBytes(path));
  EXPECT_FALSE(config_test::Exists(path + ".journal"));
}

// A link in the journal's place, or in the place a stale journal is set
// aside to, is neither read nor written through: the files it points at
// stay as they were.
TEST_F(ConfigFileTest, LinksInTheJournalsPlaceAreNotFollowed) {
  const std::string path = PathOf("t.ini");
  const std::string kFile = "[a]\r\nk=v\r\n\r\n";
  writeTestFile(path, kFile);
  // A complete journal that would stand for the file if it were taken.
  const std::string victim = PathOf("victim");
  const std::string kVictim = JournalOf("[planted]\r\n\r\n");
  writeTestFile(victim, kVictim);
  ASSERT_EQ(0, symlink(victim.c_str(), (path + ".journal").c_str()));
  ConfigFile file(path.c_str(), "Index");
  ASSERT_TRUE(file.Read());
  EXPECT_EQ((Content{{"a", {{"k", "v"}}}}), config_test::Dump(file));
  file.AddStanza(MakeStanza("b", {}), false);
  ASSERT_TRUE(file.Write(false));
  EXPECT_EQ(kVictim, ReadBytes(victim));
  EXPECT_EQ(kFile + "[b]\r\n\r\n", ReadBytes(path));
  EXPECT_FALSE(config_test::Exists(path + ".journal"));

  // A stale journal is set aside by a rename, which replaces a link at the
  // new name.
  const std::string stale = JournalOver("[x]\r\n\r\n", "[y]\r\n\r\n");
  writeTestFile(path + ".journal", stale);
  ASSERT_EQ(0, symlink(victim.c_str(), (path + ".journal.stale").c_str()));
  ASSERT_TRUE(file.Write(false));
  EXPECT_EQ(kVictim, ReadBytes(victim));
  EXPECT_EQ(stale, ReadBytes(path + ".journal.stale"));
  struct stat st;
  ASSERT_EQ(0, lstat((path + ".journal.stale").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(kFile + "[b]\r\n\r\n", ReadBytes(path));
}

}  // namespace
