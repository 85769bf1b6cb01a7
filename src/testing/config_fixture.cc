/*
 * Helpers for the configuration tests: they read and build file bytes and journals, capture the
 * event log's notices, dump and build stanzas, and do the work of a child process. Journals are
 * built by appending lengths, least significant byte first, and a magic to the content. LogCapture
 * registers itself as the notice sink in its constructor and clears the sink in its destructor, so
 * a second live capture replaces the first one's sink. BlockingOutput parks one writer thread on
 * its first byte until the test calls Release.
 */
#include "testing/config_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"

namespace config_test {

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as "<missing>", so comparisons show that case instead of an
  // empty string.
  if (!in) return "<missing>";
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool Exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

FILE* StreamOf(const std::string& bytes) {
  FILE* stream = std::tmpfile();
  if (stream == nullptr) return nullptr;
  // The bytes are written to a temporary file and then rewound, so the caller reads from the
  // start; on a short write or a failed seek the stream is closed and null is returned.
  if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size() ||
      std::fseek(stream, 0, SEEK_SET) != 0) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

std::string JournalOf(const std::string& content) {
  std::string record = content;
  uint64_t length = content.size();
  // Worked: content of 300 bytes appends the length bytes 2C 01 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) {
    record.push_back(static_cast<char>(length & 0xFF));
    length >>= 8;
  }
  return record + std::string(ConfigFile::kJournalMagic, 8);
}

std::string JournalOver(const std::string& content, const std::string& before) {
  std::string record = content + before;
  // The content length comes first, then the length of before twice, each as 8 bytes; content "ab"
  // over "xyz" appends 2, 3 and 3 after the five data bytes.
  for (uint64_t length : {content.size(), before.size(), before.size()}) {
    for (int i = 0; i < 8; ++i) {
      record.push_back(static_cast<char>(length & 0xFF));
      length >>= 8;
    }
  }
  return record + std::string(ConfigFile::kPreimageJournalMagic, 8);
}

namespace {

void CaptureNotice(const LogNotice& notice, void* context) {
  // context is the LogCapture that registered this sink; the text is copied into texts because the
  // notice's own text pointer does not stay valid.
  auto* capture = static_cast<LogCapture*>(context);
  capture->texts.push_back(notice.text);
  capture->notices.push_back(notice);
}

}  // namespace

LogCapture::LogCapture() { SetLogNoticeSink(&CaptureNotice, this); }

LogCapture::~LogCapture() { SetLogNoticeSink(nullptr, nullptr); }

std::string OpenMessage(const std::string& path, int err) {
  return "[" + std::string(std::strerror(err)) + "] could not open file " +
         path;
}

std::string LogCapture::NoticeFor(const std::string& message) {
  // The expected text includes this process's id, so ExpectOnly can compare whole strings.
  return "Event Log was not initizlized; evtid: -1073741814 msg: [" +
         std::to_string(getpid()) + "] " + message + "\n";
}

void LogCapture::ExpectOnly(const std::string& message) const {
  // ASSERT returns from the method when the count is not one, so the indexing below never runs on
  // an empty vector.
  ASSERT_EQ(1u, texts.size()) << "notices: " << texts.size();
  EXPECT_EQ(NoticeFor(message), texts[0]);
  EXPECT_EQ(1, notices[0].eventType);      // error
  EXPECT_EQ(1, notices[0].eventCategory);  // CONFIG
}

Section DumpStanza(const Stanza& stanza) {
  Section section{stanza.Name().cStr(), {}};
  for (int i = 0; i < stanza.AttributeCount(); ++i) {
    MwText name, value;
    EXPECT_TRUE(stanza.NameAt(i, name));
    EXPECT_TRUE(stanza.ValueAt(i, value));
    section.attrs.push_back({name.cStr(), value.cStr()});
  }
  return section;
}

Content Dump(ConfigFile& file) {
  Content content;
  // A null from StanzaAt marks the end of the stanzas; each index is fetched twice, once to test
  // and once to dump.
  for (int i = 0; file.StanzaAt(i) != nullptr; ++i) {
    content.push_back(DumpStanza(*file.StanzaAt(i)));
  }
  return content;
}

std::string Describe(const Content& content) {
  std::string out;
  for (const Section& s : content) {
    out += "[" + s.name + "]";
    for (const Attr& a : s.attrs) out += " {" + a.name + "=" + a.value + "}";
    out += "\n";
  }
  return out;
}

namespace {

bool CreateEmptyFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  return file != nullptr && std::fclose(file) == 0;
}

}  // namespace

Content RepeatedContent(int stanzas, char fill) {
  Content content;
  for (int i = 0; i < stanzas; ++i) {
    // Worked: RepeatedContent(2, 'a') gives stanzas a0 and a1, each with k set to 1000 'a' bytes.
    content.push_back({std::string(1, fill) + std::to_string(i),
                       {{"k", std::string(1000, fill)}}});
  }
  return content;
}

int RunChildTask(ChildTask task, const std::string& path,
                 const std::string& index, const std::string& name,
                 const std::string& readyFile) {
  ConfigFile file(path.c_str(), index.c_str());
  if (task == ChildTask::kWriteForever) {
    const Content kShort = RepeatedContent(25, 'b');
    const Content kLong = RepeatedContent(60, 'a');
    // readyFile is created only after both contents are built, so its appearance tells the test
    // that the writes are about to begin.
    if (!CreateEmptyFile(readyFile)) return 3;
    for (int i = 0;; ++i) {
      file.Clear();
      AddContent(file, i % 2 == 0 ? kShort : kLong);
      // The test kills this process in the middle of a write and judges
      // what the readers see, not what each write returned.
      (void)file.Write(false);
    }
  }
  // Exit statuses: 2 when reading fails, 3 when readyFile cannot be created, 1 when the save
  // fails, 0 on success.
  if (!file.Read()) return 2;
  file.AddStanza(MakeStanza(name, {{"MARBLEWICK_SERVER", name}}), true);
  // readyFile appears only once the read and the in-memory change are done, so its existence tells
  // the test that the save comes next.
  if (!CreateEmptyFile(readyFile)) return 3;
  const bool saved = task == ChildTask::kSaveStanza
                         ? file.SaveStanza(name.c_str())
                         : file.Write(true);
  return saved ? 0 : 1;
}

Stanza* MakeStanza(const std::string& name, const std::vector<Attr>& attrs) {
  auto* stanza = new Stanza(name.c_str());
  for (const Attr& a : attrs) stanza->Add(a.name.c_str(), a.value.c_str());
  return stanza;
}

void AddContent(ConfigFile& file, const Content& content) {
  for (const Section& s : content) {
    file.AddStanza(MakeStanza(s.name, s.attrs), false);
  }
}

bool BlockingOutput::PutByte(char) {
  std::unique_lock<std::mutex> hold(mutex);
  // Only the first byte blocks: entered is set and announced, and the wait releases the mutex so
  // that WaitEntered and Release can run. Later bytes pass straight through.
  if (!entered) {
    entered = true;
    changed.notify_all();
    changed.wait(hold, [this] { return released; });
  }
  return true;
}

void BlockingOutput::WaitEntered() {
  std::unique_lock<std::mutex> hold(mutex);
  // The predicate is checked before waiting, so this returns at once if the first byte has already
  // arrived.
  changed.wait(hold, [this] { return entered; });
}

void BlockingOutput::Release() {
  std::lock_guard<std::mutex> hold(mutex);
  released = true;
  changed.notify_all();
}

}  // namespace config_test
