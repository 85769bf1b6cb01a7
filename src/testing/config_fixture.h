#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/config_output.h"
#include "config/stanza.h"
#include "gtest/gtest.h"
#include "log/event_log.h"
#include "testing/temp_dir.h"

// Helpers shared by the configuration tests.
namespace config_test {

// The whole file as bytes; "<missing>" when it cannot be opened.
std::string ReadBytes(const std::string& path);
bool Exists(const std::string& path);
// A stream that reads bytes; closed by the caller.
FILE* StreamOf(const std::string& bytes);

// A journal as a writer of earlier versions left it once complete: the
// content, its length as 8 bytes, least significant first, and the magic.
std::string JournalOf(const std::string& content);
// A journal as a writer leaves it once complete, for content written over a
// file holding before (of at most ConfigFile::kMaxFileSize bytes): the
// content, before, the three lengths and the magic.
std::string JournalOver(const std::string& content, const std::string& before);

// Captures what the event log hands to its system sink while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The notices, each as the exact text the sink received.
  std::vector<std::string> texts;
  std::vector<LogNotice> notices;  // text pointers are not kept valid

  // The notice text that LogEvent makes of message.
  static std::string NoticeFor(const std::string& message);
  // Expects exactly one notice, of type error and category 1, carrying
  // message.
  void ExpectOnly(const std::string& message) const;
  void Clear() {
    texts.clear();
    notices.clear();
  }
};

// The message that a file that cannot be opened is logged with.
std::string OpenMessage(const std::string& path, int err);

// The stanzas of a file object, for comparisons.
struct Attr {
  std::string name;
  std::string value;
  bool operator==(const Attr&) const = default;
};
struct Section {
  std::string name;
  std::vector<Attr> attrs;
  bool operator==(const Section&) const = default;
};
using Content = std::vector<Section>;
Content Dump(ConfigFile& file);
Section DumpStanza(const Stanza& stanza);
std::string Describe(const Content& content);

// stanzas stanzas named fill and a number, each with one attribute of 1000
// bytes of fill.
Content RepeatedContent(int stanzas, char fill);

// A stanza holding these attributes, in order.
Stanza* MakeStanza(const std::string& name, const std::vector<Attr>& attrs);
// Appends a stanza for each section of content, in order, none of them
// listed in the index.
void AddContent(ConfigFile& file, const Content& content);

// Configuration files in a directory of the test's own, and the event log
// captured.
class ConfigFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return dir.file(name); }

  // A file object on a file holding bytes.
  std::unique_ptr<ConfigFile> FileWith(const std::string& bytes,
                                       const std::string& name = "t.ini") {
    writeTestFile(PathOf(name), bytes);
    return std::make_unique<ConfigFile>(PathOf(name).c_str(), "Index");
  }

  TempDir dir;
  LogCapture log;
};

// What a process that a test starts does with a configuration file.
enum class ChildTask {
  // Creates readyFile, then writes RepeatedContent(25, 'b') and
  // RepeatedContent(60, 'a') in turn, without end.
  kWriteForever,
  // Reads the file, adds the stanza `name` (listed in the index, with
  // MARBLEWICK_SERVER=name), creates readyFile, then saves the stanza with
  // SaveStanza or with a merged Write.
  kSaveStanza,
  kMergedWrite,
};

// What the process does, in this process: its exit status, 0 for success.
int RunChildTask(ChildTask task, const std::string& path,
                 const std::string& index, const std::string& name,
                 const std::string& readyFile);

// A process of the test's own running one ChildTask (a fork on POSIX
// systems, the helper program config_test_child on Windows). Killed, if it
// still runs, and reaped on destruction.
class ChildProcess {
 public:
  ChildProcess(ChildTask task, const std::string& path,
               const std::string& index = "", const std::string& name = "",
               const std::string& readyFile = "");
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const;
  // Ends the process at once, wherever it is.
  void Kill();
  // The exit status; -1 when the process did not end within timeoutMs or
  // was killed.
  int Wait(int timeoutMs);

 private:
  struct Process;
  Process* process;
};

// An output whose first byte blocks until Release(), so that a thread in
// Stanza::WriteTo holds the stanza's lock for as long as a test needs.
class BlockingOutput : public ConfigOutput {
 public:
  bool PutByte(char c) override;
  void WaitEntered();
  void Release();

 private:
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
};

}  // namespace config_test
