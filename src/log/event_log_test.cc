/*
 * Tests what a log entry becomes in the notice sink and in an attached log file. The fixture
 * installs Collect as the sink in SetUp, with the fixture as context. AttachFile creates an empty
 * file in a temporary directory and attaches it. TearDown detaches the file and the sink before
 * closing the stream. The cases cover how severity and category become an event type and event
 * category, the N/A text for a missing string, the padded file line, the cut at 1024 characters, a
 * failed write, and entries written from several threads at once.
 */
#include "log/event_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace {

// True when `text` follows `pattern`, where '9' stands for any digit and
// every other character for itself.
bool FollowsPattern(const std::string& text, const std::string& pattern) {
  // A size mismatch fails at once, so "99:99:99 " accepts "12:05:07 " but not "1:05:07 ".
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool ok = pattern[i] == '9' ? text[i] >= '0' && text[i] <= '9'
                                : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// Length of "yyyy-mm-dd hh:mm:ss " and of the padded names after it.
constexpr size_t kStampLength = 20;
// The category is padded to 11 columns and the severity to 9: "CONFIG" plus 5 spaces, then "ERROR"
// plus 4 spaces, makes 20.
constexpr size_t kNamesLength = 20;
const char kStampPattern[] = "9999-99-99 99:99:99 ";

// Holds owned copies of the notice's fields, so the assertions can read them after LogEvent has
// returned.
struct Notice {
  uint16_t eventType;
  uint16_t eventCategory;
  int32_t eventId;
  std::string text;
  std::string entry;
};

// Collects what reaches the output sink instead of the system, and a log file
// in a directory of its own.
class EventLogTest : public testing::Test {
 protected:
  void SetUp() override { SetLogNoticeSink(&Collect, this); }
  // The file is detached before fclose, so the log never holds a closed stream; the sink is
  // cleared so that no later entry calls into a destroyed fixture.
  void TearDown() override {
    AttachLogFile(nullptr);
    SetLogNoticeSink(nullptr, nullptr);
    if (file_ != nullptr) std::fclose(file_);
  }

  static void Collect(const LogNotice& notice, void* context) {
    EventLogTest* self = static_cast<EventLogTest*>(context);
    // The thread test calls Collect from four threads at once.
    std::lock_guard<std::mutex> guard(self->mutex_);
    self->notices_.push_back(Notice{notice.eventType, notice.eventCategory,
                                    notice.eventId, notice.text, notice.entry});
  }

  // Attaches a fresh log file opened with `mode`.
  void AttachFile(const char* mode = "a+") {
    ASSERT_FALSE(dir_.path().empty());
    path_ = dir_.file("mwcgi.log");
    // Creates or empties the file first, because the "r" mode used by the failing-write test only
    // opens a file that exists.
    std::ofstream(path_).flush();
    file_ = std::fopen(path_.c_str(), mode);
    ASSERT_NE(nullptr, file_);
    AttachLogFile(file_);
  }

  std::string FileText() {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  static std::string Pid() { return std::to_string(getpid()); }

  // "[pid] " with the pid right-aligned in five columns.
  static std::string PaddedPid() {
    std::string pid = Pid();
    // With pid 42 this gives "[   42] "; a pid of 123456 gets no padding and gives "[123456] ".
    return "[" + std::string(pid.size() < 5 ? 5 - pid.size() : 0, ' ') + pid +
           "] ";
  }

  std::mutex mutex_;
  std::vector<Notice> notices_;  // guarded by mutex_
  TempDir dir_;
  std::string path_;
  FILE* file_ = nullptr;
};

TEST_F(EventLogTest, DetachedEntryBecomesOneNotice) {
  EXPECT_TRUE(LogEvent(kSeverityError, kCategoryConfig,
                       "[%s] could not open file %s", "clients.ini",
                       "/etc/x/clients.ini"));
  // With no file attached, each entry gives exactly one notice.
  ASSERT_EQ(1u, notices_.size());
  // Only the notice text carries the "[pid] " prefix and the trailing newline; the entry is the
  // bare formatted message.
  EXPECT_EQ("Event Log was not initizlized; evtid: -1073741814 msg: [" + Pid() +
                "] [clients.ini] could not open file /etc/x/clients.ini\n",
            notices_[0].text);
  EXPECT_EQ("[clients.ini] could not open file /etc/x/clients.ini",
            notices_[0].entry);
  EXPECT_EQ(-1073741814, notices_[0].eventId);
  EXPECT_EQ(1, notices_[0].eventType);
  EXPECT_EQ(1, notices_[0].eventCategory);
}

TEST_F(EventLogTest, SeverityAndCategoryChooseTypeAndEventCategory) {
  struct Case {
    uint32_t severity;
    uint32_t category;
    uint16_t eventType;
    uint16_t eventCategory;
  };
  // A severity or category the table does not know falls back to type 4 and category 1. The raw
  // pair 4/3 does so as well, and CategoryName(3) below gives UNKNOWN.
  const Case kCases[] = {
      {kSeverityInfo, kCategoryStart, 4, 3},
      {kSeverityWarning, kCategoryStop, 2, 4},
      {kSeverityError, kCategoryRuntime, 1, 1},
      {kSeverityFatal, kCategoryException, 1, 1},
      {kSeverityInfo, kCategoryResource, 4, 1},
      {7, 12, 4, 1},  // unknown: information, category 1
      {4, 3, 4, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.severity << "/" << c.category);
    // Cleared on each pass, so index 0 always holds this case's notice.
    notices_.clear();
    EXPECT_TRUE(LogEvent(c.severity, c.category, "x"));
    ASSERT_EQ(1u, notices_.size());
    EXPECT_EQ(c.eventType, notices_[0].eventType);
    EXPECT_EQ(c.eventCategory, notices_[0].eventCategory);
  }
  EXPECT_STREQ("UNKNOWN", SeverityName(7));
  EXPECT_STREQ("UNKNOWN", CategoryName(12));
  EXPECT_STREQ("UNKNOWN", CategoryName(3));
}

TEST_F(EventLogTest, MissingStringGivesNotApplicable) {
  const char* none[1] = {nullptr};
  // A one-element array holding null and a missing array both produce "N/A".
  WriteSystemEvent(none, 1, kLogEventId, 1, 4, 0, nullptr);
  WriteSystemEvent(nullptr, 0, kLogEventId, 1, 4, 0, nullptr);
  ASSERT_EQ(2u, notices_.size());
  for (const Notice& n : notices_) {
    EXPECT_EQ("Event Log was not initizlized; evtid: -1073741814 msg: N/A\n",
              n.text);
    EXPECT_EQ("N/A", n.entry);
  }
}

TEST_F(EventLogTest, FileLineHasPaddedCategoryAndSeverity) {
  struct Case {
    uint32_t severity;
    uint32_t category;
    const char* names;
  };
  const Case kCases[] = {
      {kSeverityError, kCategoryConfig, "CONFIG     ERROR    "},
      {kSeverityWarning, kCategoryException, "EXCEPTION  WARNING  "},
      {kSeverityFatal, kCategoryResource, "RESOURCE   FATAL    "},
      {9, 77, "UNKNOWN    UNKNOWN  "},
  };
  AttachFile();
  std::string expected;
  for (const Case& c : kCases) {
    EXPECT_TRUE(LogEvent(c.severity, c.category, "entry %d", 5));
    expected += c.names;
    expected += "entry 5\n";
  }
  // Attaching a file does not take entries away from the sink.
  EXPECT_EQ(4u, notices_.size()) << "the system sink gets every entry too";

  // [pid] yyyy-mm-dd hh:mm:ss, then the names and the message.
  std::istringstream lines(FileText());
  std::string got;
  std::string line;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    // The padded pid must start at column 0 of every line.
    ASSERT_EQ(0u, line.find(PaddedPid()));
    std::string rest = line.substr(PaddedPid().size());
    ASSERT_GE(rest.size(), kStampLength);
    // The time stamp changes from run to run, so only its shape is checked.
    EXPECT_TRUE(FollowsPattern(rest.substr(0, kStampLength), kStampPattern));
    got += rest.substr(kStampLength) + "\n";
  }
  EXPECT_EQ(expected, got);
}

TEST_F(EventLogTest, LongMessageIsCutTo1024Characters) {
  AttachFile();
  std::string longText(2000, 'm');
  EXPECT_TRUE(LogEvent(kSeverityInfo, kCategoryDebug, "%s", longText.c_str()));
  std::string text = FileText();
  // With a pid of 42 the header is 8 + 20 + 20 = 48 characters, so the file must hold 48 + 1024 +
  // 1 = 1073 bytes.
  size_t header = PaddedPid().size() + kStampLength + kNamesLength;
  EXPECT_EQ(header + 1024 + 1, text.size());
  EXPECT_EQ(std::string(1024, 'm') + "\n", text.substr(header));
  ASSERT_EQ(1u, notices_.size());
  // The notice text stays within 1024 characters even with its prefix, so its message is cut
  // shorter than the entry's.
  EXPECT_LE(notices_[0].text.size(), 1024u);
  EXPECT_EQ(std::string(1024, 'm'), notices_[0].entry);
}

TEST_F(EventLogTest, FailedFileWriteGivesFalseButStillNotifies) {
  // A stream opened for reading makes the file write fail. LogEvent then returns false, yet the
  // sink still gets the notice.
  AttachFile("r");  // a stream that cannot be written
  EXPECT_FALSE(LogEvent(kSeverityError, kCategoryConfig, "lost"));
  ASSERT_EQ(1u, notices_.size());
  EXPECT_NE(std::string::npos, notices_[0].text.find("lost"));
}

TEST_F(EventLogTest, EntriesFromSeveralThreadsStayWhole) {
  AttachFile();
  constexpr int kThreads = 4;
  constexpr int kEntries = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEntries; ++i) {
        LogEvent(kSeverityInfo, kCategoryRuntime, "thread %d entry %d", t, i);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::istringstream lines(FileText());
  std::string line;
  int count = 0;
  std::vector<int> perThread(kThreads, 0);
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    std::string head = PaddedPid();
    ASSERT_EQ(0u, line.find(head));
    std::string rest = line.substr(head.size());
    ASSERT_GE(rest.size(), kStampLength);
    EXPECT_TRUE(FollowsPattern(rest.substr(0, kStampLength), kStampPattern));
    rest = rest.substr(kStampLength);
    // Each thread's entries arrive whole and in its own order.
    int t = -1;
    // A line matches only the next expected entry of one thread. A torn line, or one that is out
    // of its thread's order, leaves t at -1.
    for (int i = 0; i < kThreads; ++i) {
      std::string want = "RUNTIME    INFO     thread " + std::to_string(i) +
                         " entry " + std::to_string(perThread[i]);
      if (rest == want) t = i;
    }
    ASSERT_NE(-1, t);
    ++perThread[t];
    ++count;
  }
  // All 200 lines arrived in the file, and the sink saw each entry once.
  EXPECT_EQ(kThreads * kEntries, count);
  EXPECT_EQ(static_cast<size_t>(kThreads * kEntries), notices_.size());
}

}  // namespace
