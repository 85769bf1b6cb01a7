/*
 * Gives the configuration tests scratch directories, byte-level file access, a capture of
 * event-log notices, and conversions between stanzas and plain comparable values. TempDir makes a
 * unique directory under TMPDIR (or /tmp) and deletes it with its contents on destruction; Path
 * only joins a name onto it. LogCapture registers itself as the notice sink while it lives. Dump,
 * DumpStanza and Describe turn file objects into Content for EXPECT_EQ and readable failure text;
 * MakeStanza and AddContent go the other way. BlockingOutput lets a test pause a writer on its
 * first byte.
 */
#include "config/config_test_support.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtest/gtest.h"

namespace config_test {

TempDir::TempDir() {
  // An unset or empty TMPDIR falls back to /tmp.
  const char* base = getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/config_test.XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable NUL-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // On failure the test is marked failed but keeps running; dir stays empty, which the destructor
  // checks for.
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir = buffer.data();
}

TempDir::~TempDir() {
  // The error_code overload reports failures instead of throwing them out of the destructor.
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::string TempDir::Path(const std::string& name) const {
  return dir + "/" + name;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as the marker "<missing>", which a test compares like any
  // content.
  if (!in) return "<missing>";
  std::ostringstream bytes;
  // Streaming the rdbuf copies every byte, NUL and CR included, unchanged.
  bytes << in.rdbuf();
  return bytes.str();
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  // trunc replaces earlier content; a failing ASSERT_TRUE only returns from this helper, not from
  // the calling test.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

// F_OK tests existence only, not permissions.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

namespace {

// context is the LogCapture given at registration; texts keeps its own copy of the text.
void CaptureNotice(const LogNotice& notice, void* context) {
  auto* capture = static_cast<LogCapture*>(context);
  capture->texts.push_back(notice.text);
  capture->notices.push_back(notice);
}

}  // namespace

// The sink is handed this object's address, so copying is deleted.
LogCapture::LogCapture() { SetLogNoticeSink(&CaptureNotice, this); }

LogCapture::~LogCapture() { SetLogNoticeSink(nullptr, nullptr); }

// Uses this process's pid, so it matches only notices raised by the test process, ending in one
// newline.
std::string LogCapture::NoticeFor(const std::string& message) {
  return "Event Log was not initizlized; evtid: -1073741814 msg: [" +
         std::to_string(getpid()) + "] " + message + "\n";
}

void LogCapture::ExpectOnly(const std::string& message) const {
  // ASSERT stops before texts[0] is read when the count is wrong.
  ASSERT_EQ(1u, texts.size()) << "notices: " << texts.size();
  EXPECT_EQ(NoticeFor(message), texts[0]);
  EXPECT_EQ(1, notices[0].eventType);      // error
  EXPECT_EQ(1, notices[0].eventCategory);  // CONFIG
}

Section DumpStanza(const Stanza& stanza) {
  // Reads attributes by position through the accessors, so the dump shows stored order, not write
  // order.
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
  // The walk ends at the first null, so only stanzas contiguous from index 0 are dumped.
  for (int i = 0; file.StanzaAt(i) != nullptr; ++i) {
    content.push_back(DumpStanza(*file.StanzaAt(i)));
  }
  return content;
}

std::string Describe(const Content& content) {
  std::string out;
  for (const Section& s : content) {
    // A section s with a=1 and b= renders as "[s] {a=1} {b=}" and a newline.
    out += "[" + s.name + "]";
    for (const Attr& a : s.attrs) out += " {" + a.name + "=" + a.value + "}";
    out += "\n";
  }
  return out;
}

Stanza* MakeStanza(const std::string& name, const std::vector<Attr>& attrs) {
  // The caller owns the returned stanza: the tests wrap it in unique_ptr or hand it to a
  // ConfigFile.
  auto* stanza = new Stanza(name.c_str());
  for (const Attr& a : attrs) stanza->Add(a.name.c_str(), a.value.c_str());
  return stanza;
}

void AddContent(ConfigFile& file, const Content& content) {
  for (const Section& s : content) {
    // false is passed for every stanza, which the header describes as leaving it out of the index.
    file.AddStanza(MakeStanza(s.name, s.attrs), false);
  }
}

// Only the first call blocks: it sets entered, wakes WaitEntered, then waits until Release; later
// bytes pass straight through, and every byte is reported accepted.
bool BlockingOutput::PutByte(char) {
  std::unique_lock<std::mutex> hold(mutex);
  if (!entered) {
    entered = true;
    changed.notify_all();
    changed.wait(hold, [this] { return released; });
  }
  return true;
}

// The predicate covers spurious wakeups and a writer that entered before this call.
void BlockingOutput::WaitEntered() {
  std::unique_lock<std::mutex> hold(mutex);
  changed.wait(hold, [this] { return entered; });
}

// Setting released under the mutex before notifying ensures the waiting writer's predicate sees
// it.
void BlockingOutput::Release() {
  std::lock_guard<std::mutex> hold(mutex);
  released = true;
  changed.notify_all();
}

}  // namespace config_test
