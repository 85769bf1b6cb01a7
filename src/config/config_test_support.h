#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "config/config_output.h"
#include "config/stanza.h"
#include "log/event_log.h"

// Helpers shared by the configuration tests.
namespace config_test {

// A per-test directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path(const std::string& name) const;

 private:
  std::string dir;
};

// The whole file as bytes; "<missing>" when it cannot be opened.
std::string ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::string& bytes);
bool Exists(const std::string& path);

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

// A stanza holding these attributes, in order.
Stanza* MakeStanza(const std::string& name, const std::vector<Attr>& attrs);
// Appends a stanza for each section of content, in order, none of them
// listed in the index.
void AddContent(ConfigFile& file, const Content& content);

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
