#include "client/server_health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#ifndef _WIN32
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "client/server_selection.h"
#include "client/soc_cgi_mwsp_client.h"
#include "config/stanza.h"
#include "log/event_log.h"
#include "runtime/clock.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

// The test's clock, in milliseconds.
std::atomic<uint64_t> gNow{1000000};
uint64_t fakeNow() { return gNow * 1000000; }

uint32_t gSeed = 0;
uint32_t fixedSeed() { return gSeed; }

// A table in memory, as every process maps it.
class TableBytes {
 public:
  TableBytes() : bytes_(HealthTable::Size() / 8 + 1) {
    HealthTable::Initialize(bytes_.data());
  }
  HealthTable table() { return HealthTable(bytes_.data()); }

 private:
  std::vector<uint64_t> bytes_;
};

TEST(HealthTable, MarkPassesOverForTheRetryPeriodThenOneRequestProbes) {
  TableBytes bytes;
  HealthTable table = bytes.table();
  const uint64_t a = HealthTable::Key("10.0.0.1", "80");
  EXPECT_EQ(HealthVerdict::kUp, table.consult(a, 10000, 5000));
  ASSERT_TRUE(table.record(a, false, 5000));
  EXPECT_EQ(HealthVerdict::kDown, table.consult(a, 10000, 5000));
  EXPECT_EQ(HealthVerdict::kDown, table.consult(a, 10000, 14999));
  // The period is over: the first to ask probes, the next are turned away
  // while the probe's lease runs, and may probe once it has run out.
  EXPECT_EQ(HealthVerdict::kProbe, table.consult(a, 10000, 15000));
  EXPECT_EQ(HealthVerdict::kDown, table.consult(a, 10000, 15001));
  EXPECT_EQ(HealthVerdict::kDown,
            table.consult(a, 10000, 15000 + HealthTable::kProbeLeaseMs - 1));
  EXPECT_EQ(HealthVerdict::kProbe,
            table.consult(a, 10000, 15000 + HealthTable::kProbeLeaseMs));
  // A failed probe starts a new period; a success clears the mark.
  ASSERT_TRUE(table.record(a, false, 20000));
  EXPECT_EQ(HealthVerdict::kDown, table.consult(a, 10000, 29999));
  EXPECT_EQ(HealthVerdict::kProbe, table.consult(a, 10000, 30000));
  ASSERT_TRUE(table.record(a, true, 30500));
  EXPECT_EQ(HealthVerdict::kUp, table.consult(a, 10000, 30501));
  // Each client judges the same mark by its own period.
  ASSERT_TRUE(table.record(a, false, 40000));
  EXPECT_EQ(HealthVerdict::kDown, table.consult(a, 10000, 41000));
  EXPECT_EQ(HealthVerdict::kProbe, table.consult(a, 1000, 41000));
}

TEST(HealthTable, ServersAreTheirHostAndPortNumber) {
  TableBytes bytes;
  HealthTable table = bytes.table();
  ASSERT_TRUE(table.record(HealthTable::Key("App.Example", "80"), false, 100));
  EXPECT_EQ(HealthVerdict::kDown,
            table.consult(HealthTable::Key("app.example", "080"), 1000, 200));
  EXPECT_EQ(HealthVerdict::kUp,
            table.consult(HealthTable::Key("app.example", "81"), 1000, 200));
  EXPECT_EQ(HealthVerdict::kUp,
            table.consult(HealthTable::Key("app.example.", "80"), 1000, 200));
}

TEST(HealthTable, DamagedTimesMarkNothingAndFullTableRefusesNewServers) {
  TableBytes bytes;
  HealthTable table = bytes.table();
  const uint64_t a = HealthTable::Key("a", "1");
  // A mark from ahead of the clock (a table kept across a restart of the
  // system) is stale.
  ASSERT_TRUE(table.record(a, false, 900000));
  EXPECT_EQ(HealthVerdict::kUp, table.consult(a, 10000, 1000));

  // The first server holds one slot; the others fill the rest.
  for (uint32_t i = 0; i + 1 < HealthTable::kSlots; ++i) {
    ASSERT_TRUE(table.record(HealthTable::Key("h", std::to_string(i).c_str()),
                             false, 5000))
        << i;
  }
  EXPECT_FALSE(table.record(HealthTable::Key("other", "1"), false, 5000));
  EXPECT_EQ(HealthVerdict::kUp,
            table.consult(HealthTable::Key("other", "1"), 10000, 5000));
  // Servers already in the table still get their marks.
  EXPECT_TRUE(table.record(HealthTable::Key("h", "7"), true, 5000));
  EXPECT_EQ(HealthVerdict::kUp,
            table.consult(HealthTable::Key("h", "7"), 10000, 5001));
}

TEST(HealthDirectories, RuntimeDirectoriesFirstThenOneMadeInSharedMemory) {
  struct Case {
    const char* runtimeDir;
    std::vector<std::string> want;  // path and name; "+" for one made
  };
  const std::string run = "/run/user/33 mwcgi-health";
  const std::string shm = "/dev/shm/mwcgi-33 health +";
  const Case kCases[] = {
      {nullptr, {run, shm}},
      {"", {run, shm}},
      {"run/user/33", {run, shm}},  // relative: not a runtime directory
      {"/run/user/33", {run, shm}},
      {"/home/www/run", {"/home/www/run mwcgi-health", run, shm}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.runtimeDir != nullptr ? c.runtimeDir : "(not set)");
    std::vector<std::string> got;
    for (const HealthDirectory& d : HealthDirectories(c.runtimeDir, 33)) {
      got.push_back(d.path + " " + d.name + (d.made ? " +" : ""));
    }
    EXPECT_EQ(c.want, got);
  }
}

TEST(HealthDirectories, OnlyADirectoryNobodyElseMayUseIsPrivate) {
  struct Case {
    bool isDirectory;
    uint64_t owner;
    uint32_t mode;
    bool want;
  };
  const Case kCases[] = {
      {true, 33, 040700, true},    {true, 33, 0500, true},
      {true, 33, 040750, false},   {true, 33, 040701, false},
      {true, 33, 041777, false},   {true, 0, 040700, false},
      {false, 33, 0100600, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.want, IsPrivateDirectory(c.isDirectory, c.owner, c.mode, 33))
        << std::oct << c.mode << " owner " << std::dec << c.owner;
  }
}

TEST(ServerRetrySeconds, ReadsTheClientsKeyWithinBounds) {
  struct Case {
    const char* value;  // null: no key
    uint32_t want;
  };
  const Case kCases[] = {{nullptr, 10}, {"30", 30},        {"0", 0},
                         {" 5", 5},     {"abc", 10},       {"", 10},
                         {"-1", 86400}, {"999999", 86400}, {"7x", 7}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(missing)");
    Stanza stanza("shop");
    if (c.value != nullptr) stanza.Add("SERVERRETRYSECONDS", c.value);
    EXPECT_EQ(c.want, serverRetrySeconds(stanza));
  }
}

// Log lines that reach the system sink, for the tests that look at them.
std::vector<std::string> gNotices;
void keepNotice(const LogNotice& notice, void*) {
  gNotices.push_back(notice.text);
}

// Settings that name the table's file, as MARBLEWICK_HEALTH_FILE does.
HealthSettings FileSettings(const std::string& path) {
  HealthSettings settings;
  settings.fileSet = true;
  settings.file = path;
  return settings;
}

// The table file of the tests: the setting points into a directory of the
// test's own. mapping_ is a process's that serves one request.
class HealthFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    SetMonotonicClockForTest(fakeNow);
    SetLogNoticeSink(keepNotice, nullptr);
    ForgetHealthComplaints();
    gNotices.clear();
    mapping_.configure(FileSettings(path_), false);
  }
  void TearDown() override {
    SetLogNoticeSink(nullptr, nullptr);
    SetMonotonicClockForTest(nullptr);
  }
  std::string read() const {
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  TempDir dir_;
  std::string path_ = dir_.file("health");
  HealthMapping mapping_;
};

TEST_F(HealthFile, MissingTableIsMadePrivateAndShared) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Windows checks no mode bits or owner of the table: the user's "
         "temporary folder is private by its access list";
#endif
  {
    ServerHealth health(10000, &mapping_);
    health.record("10.0.0.1", "80", false);
  }
  struct stat st;
  ASSERT_EQ(0, ::stat(path_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  EXPECT_EQ(HealthTable::Size(), static_cast<size_t>(st.st_size));
  // Another user of the table (another process, in production) sees the
  // mark.
  HealthMapping otherMapping;
  otherMapping.configure(FileSettings(path_), false);
  ServerHealth other(10000, &otherMapping);
  EXPECT_EQ(HealthVerdict::kDown, other.consult("10.0.0.1", "80"));
  EXPECT_TRUE(gNotices.empty());
}

TEST_F(HealthFile, DamagedTableIsReplacedOnceAndLoggedOnce) {
  const std::string kDamaged[] = {"garbage",
                                  std::string(HealthTable::Size(), 'x'),
                                  std::string(HealthTable::Size() + 1, '\0')};
  for (const std::string& bytes : kDamaged) {
    SCOPED_TRACE(bytes.size());
    ASSERT_TRUE(writeTestFile(path_, bytes));
    ASSERT_EQ(0, ::chmod(path_.c_str(), 0600));
    ServerHealth health(10000, &mapping_);
    EXPECT_EQ(HealthVerdict::kUp, health.consult("10.0.0.1", "80"));
    health.record("10.0.0.1", "80", false);
    EXPECT_EQ(HealthVerdict::kDown, health.consult("10.0.0.1", "80"));
    const std::string now = read();
    ASSERT_EQ(HealthTable::Size(), now.size());
    EXPECT_TRUE(HealthTable::Valid(now.data(), now.size()));
  }
  ASSERT_EQ(1u, gNotices.size());
  EXPECT_NE(std::string::npos, gNotices[0].find("is damaged"));
  EXPECT_NE(std::string::npos, gNotices[0].find(path_));
}

TEST_F(HealthFile, TableOthersCouldWriteIsLeftAloneAndNotUsed) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Windows checks no mode bits or owner of the table: the user's "
         "temporary folder is private by its access list";
#endif
  std::string bytes(HealthTable::Size(), '\0');
  HealthTable::Initialize(bytes.data());
  HealthTable(bytes.data())
      .record(HealthTable::Key("10.0.0.1", "80"), false, gNow);
  ASSERT_TRUE(writeTestFile(path_, bytes));
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0666));
  for (int i = 0; i < 2; ++i) {
    ServerHealth health(10000, &mapping_);
    EXPECT_EQ(HealthVerdict::kUp, health.consult("10.0.0.1", "80"));
    health.record("10.0.0.2", "80", false);
  }
  EXPECT_TRUE(read() == bytes) << "the file was changed";
  ASSERT_EQ(1u, gNotices.size());
  EXPECT_NE(std::string::npos, gNotices[0].find("cannot use"));
}

TEST_F(HealthFile, EmptySettingZeroPeriodOrNoMappingTurnsTheMemoryOff) {
  HealthMapping empty;
  empty.configure(FileSettings(""), true);
  struct Case {
    const char* name;
    uint64_t retryMs;
    HealthMapping* mapping;
  };
  const Case kCases[] = {{"zero period", 0, &mapping_},
                         {"no mapping", 10000, nullptr},
                         {"empty setting", 10000, &empty}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ServerHealth health(c.retryMs, c.mapping);
    health.record("10.0.0.1", "80", false);
    EXPECT_EQ(HealthVerdict::kUp, health.consult("10.0.0.1", "80"));
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_TRUE(gNotices.empty());
}

// The settings are the environment's as start-up reads it: an empty
// MARBLEWICK_HEALTH_FILE is set (the memory is off), a missing one is not.
TEST(HealthSettings, AreReadFromTheEnvironment) {
  struct Case {
    const char* file;  // null: not set
    const char* runtimeDir;
  };
  const Case kCases[] = {
      {nullptr, nullptr}, {"", "/run/user/7"}, {"/var/lib/mw/health", ""}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file != nullptr ? c.file : "(not set)");
    ScopedEnv file("MARBLEWICK_HEALTH_FILE", c.file);
    ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtimeDir);
    const HealthSettings settings = ReadHealthSettings();
    EXPECT_EQ(c.file != nullptr, settings.fileSet);
    EXPECT_EQ(c.file != nullptr ? c.file : "", settings.file);
#ifndef _WIN32
    EXPECT_EQ(c.runtimeDir != nullptr ? c.runtimeDir : "", settings.runtimeDir);
#endif
  }
}

// The selection with the memory: servers are scripted, not connected, and
// the clock is the test's.
class ScriptedClient : public SocCGIMwspClient {
 public:
  explicit ScriptedClient(const std::set<std::string>* up) : up_(up) {}
  bool connectServer(const char* host, const char* portText) override {
    const std::string entry = std::string(host) + "," + portText;
    attempts.push_back(entry);
    if (up_->count(entry) == 0) return false;
    storeConnectedServer(host, portText);
    return true;
  }
  std::vector<std::string> attempts;

 private:
  const std::set<std::string>* up_;
};

class SelectionWithHealth : public HealthFile {
 protected:
  void SetUp() override {
    HealthFile::SetUp();
    setSeedSource(fixedSeed);
    gSeed = 0;  // the fail-over starts at the first of two servers
  }
  void TearDown() override {
    setSeedSource(nullptr);
    HealthFile::TearDown();
  }

  // The servers tried by one request, which connects when one of them is up.
  std::vector<std::string> select(const std::string& servers,
                                  bool* connected = nullptr,
                                  std::string* affinity = nullptr) {
    Stanza stanza("shop");
    stanza.Add("MARBLEWICK_SERVER", servers.c_str());
    for (const auto& [key, value] : keys_) {
      stanza.Add(key.c_str(), value.c_str());
    }
    ScriptedClient client(&up_);
    client.setServerHealth(&mapping_);
    const bool ok =
        client.selectServer(&request_, &stanza, MwText("shop"), true);
    if (connected != nullptr) *connected = ok;
    if (affinity != nullptr) {
      MwText cookies;
      MwText value;
      client.buildCookieHeader(&request_, &cookies, &value);
      *affinity = value.cStr();
    }
    return client.attempts;
  }
  using Tries = std::vector<std::string>;

  std::set<std::string> up_;
  std::vector<std::pair<std::string, std::string>> keys_;
  RequestRecord request_;
};

TEST_F(SelectionWithHealth, DownServerIsPassedOverUntilItsRetryPeriodEnds) {
  const std::string list = "10.0.0.1,80:10.0.0.2,80";
  up_ = {"10.0.0.2,80"};
  EXPECT_EQ(select(list), (Tries{"10.0.0.1,80", "10.0.0.2,80"}));
  gNow += 9999;
  EXPECT_EQ(select(list), Tries{"10.0.0.2,80"});
  // The period is over: this request probes, and the mark starts anew.
  gNow += 1;
  EXPECT_EQ(select(list), (Tries{"10.0.0.1,80", "10.0.0.2,80"}));
  EXPECT_EQ(select(list), Tries{"10.0.0.2,80"});
  // It came back: the probe clears the mark.
  up_.insert("10.0.0.1,80");
  gNow += 10000;
  EXPECT_EQ(select(list), Tries{"10.0.0.1,80"});
  EXPECT_EQ(select(list), Tries{"10.0.0.1,80"});
}

TEST_F(SelectionWithHealth, WhenEveryServerIsDownAllAreTried) {
  const std::string list = "10.0.0.1,80:10.0.0.2,80";
  bool connected = true;
  EXPECT_EQ(select(list, &connected), (Tries{"10.0.0.1,80", "10.0.0.2,80"}));
  EXPECT_FALSE(connected);
  EXPECT_EQ(select(list, &connected), (Tries{"10.0.0.1,80", "10.0.0.2,80"}));
  // A marked server that is back is found by the request that tries all.
  up_ = {"10.0.0.2,80"};
  EXPECT_EQ(select(list, &connected), (Tries{"10.0.0.1,80", "10.0.0.2,80"}));
  EXPECT_TRUE(connected);
  EXPECT_EQ(select(list), Tries{"10.0.0.2,80"});
  // A single server is always tried.
  EXPECT_EQ(select("10.0.0.1,80"), Tries{"10.0.0.1,80"});
}

TEST_F(SelectionWithHealth, ForcedServerIsTriedEvenWhenMarkedDown) {
  const std::string list = "one,10.0.0.1,80:two,10.0.0.2,80";
  up_ = {"10.0.0.2,80"};
  EXPECT_EQ(select(list), (Tries{"10.0.0.1,80", "10.0.0.2,80"}));
  keys_ = {{"FORCE_SERVER_ARG_NAME", "server"}};
  request_.fields[RequestRecord::kQueryString].SetValue("server=one");
  bool connected = true;
  EXPECT_EQ(select(list, &connected), Tries{"10.0.0.1,80"});
  EXPECT_FALSE(connected);
}

TEST_F(SelectionWithHealth, ReferencedServerMarkedDownCountsAsFailed) {
  const std::string list = "srv1,10.0.0.1,80:srv2,10.0.0.2,80";
  up_ = {"10.0.0.2,80"};
  request_.cookies[RequestRecord::kCookieIncoming].SetValue(
      "MarbleWick_UserReference=srv10123456789abcdef01234567");
  std::string affinity;
  EXPECT_EQ(select(list, nullptr, &affinity),
            (Tries{"10.0.0.1,80", "10.0.0.2,80"}));
  // The fail-over connected: the affinity names it by address and port.
  EXPECT_EQ(affinity, "0A0000020050");
  // Marked now: the reference's server is passed over without its wait,
  // and the affinity names the server that connected.
  EXPECT_EQ(select(list, nullptr, &affinity), Tries{"10.0.0.2,80"});
  EXPECT_EQ(affinity, "0A0000020050");
  // With the other one down too, every server is tried: the one passed
  // over last.
  up_.clear();
  bool connected = true;
  EXPECT_EQ(select(list, &connected), (Tries{"10.0.0.2,80", "10.0.0.1,80"}));
  EXPECT_FALSE(connected);
  // Both marked: the reference's server first.
  EXPECT_EQ(select(list, &connected), (Tries{"10.0.0.1,80", "10.0.0.2,80"}));
  EXPECT_FALSE(connected);
}

TEST_F(SelectionWithHealth, ZeroRetryPeriodKeepsNoMemory) {
  keys_ = {{"SERVERRETRYSECONDS", "0"}};
  const std::string list = "10.0.0.1,80:10.0.0.2,80";
  up_ = {"10.0.0.2,80"};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(select(list), (Tries{"10.0.0.1,80", "10.0.0.2,80"}));
  }
  EXPECT_FALSE(std::filesystem::exists(path_));
}

#ifndef _WIN32

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsEmptyDirectory(const std::string& path) {
  return std::filesystem::is_empty(path);
}

// The mappings of this process that name path, a replaced file's too.
int MappingsOf(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(maps, line);) {
    const size_t at = line.find(path);
    count += at != std::string::npos &&
             (at + path.size() == line.size() || line[at + path.size()] == ' ');
  }
  return count;
}

// When a connection to host last failed, as the file at path says.
uint64_t FailedAtInFile(const std::string& path, const char* host) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint64_t> words(HealthTable::Size() / 8 + 1);
  in.read(reinterpret_cast<char*>(words.data()),
          static_cast<std::streamsize>(HealthTable::Size()));
  if (!in || !HealthTable::Valid(words.data(), HealthTable::Size())) return 0;
  return HealthTable(words.data()).failedAt(HealthTable::Key(host, "80"));
}

// Puts an empty table at path as another process does that replaces a
// damaged one: made under another name, then renamed over it.
void ReplaceTable(const std::string& path) {
  std::string bytes(HealthTable::Size(), '\0');
  HealthTable::Initialize(bytes.data());
  const std::string part = path + ".new";
  ASSERT_TRUE(writeTestFile(part, bytes));
  ASSERT_EQ(0, ::chmod(part.c_str(), 0600));
  ASSERT_EQ(0, ::rename(part.c_str(), path.c_str()));
}

// A process that serves one request lets the table go with it; a
// long-lived one keeps its one mapping between requests.
TEST_F(HealthFile, MappingEndsWithTheRequestUnlessKept) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "single request");
    HealthMapping mapping;
    mapping.configure(FileSettings(path_), keep);
    for (int request = 0; request < 3; ++request) {
      ServerHealth health(10000, &mapping);
      EXPECT_EQ(request == 0 ? HealthVerdict::kUp : HealthVerdict::kDown,
                health.consult("10.0.0.1", "80"));
      health.record("10.0.0.1", "80", false);
      EXPECT_EQ(1, MappingsOf(path_));
    }
    EXPECT_EQ(keep ? 1 : 0, MappingsOf(path_));
    mapping.close();
    EXPECT_EQ(0, MappingsOf(path_));
    ASSERT_EQ(0, ::unlink(path_.c_str()));
  }
}

// A kept mapping follows the file its name leads to: looked at once per
// kRecheckMs, and before a failure is recorded, so that the marks of this
// process reach the table the others read.
TEST_F(HealthFile, KeptMappingFollowsAReplacedOrDamagedFile) {
  HealthMapping kept;
  kept.configure(FileSettings(path_), true);
  auto consult = [&kept](const char* host) {
    ServerHealth health(10000, &kept);
    return health.consult(host, "80");
  };
  auto fail = [&kept](const char* host) {
    ServerHealth health(10000, &kept);
    health.record(host, "80", false);
  };
  fail("10.0.0.1");
  EXPECT_EQ(gNow, FailedAtInFile(path_, "10.0.0.1"));

  // Replaced: within the period the kept table still serves; then the new
  // one, without the mark.
  ReplaceTable(path_);
  gNow += HealthMapping::kRecheckMs - 1;
  EXPECT_EQ(HealthVerdict::kDown, consult("10.0.0.1"));
  gNow += 1;
  EXPECT_EQ(HealthVerdict::kUp, consult("10.0.0.1"));
  EXPECT_EQ(1, MappingsOf(path_));

  // A failure goes to the file of the name at once.
  ReplaceTable(path_);
  fail("10.0.0.2");
  EXPECT_EQ(gNow, FailedAtInFile(path_, "10.0.0.2"));

  // Removed: made anew at the next look.
  ASSERT_EQ(0, ::unlink(path_.c_str()));
  gNow += HealthMapping::kRecheckMs;
  EXPECT_EQ(HealthVerdict::kUp, consult("10.0.0.2"));
  EXPECT_TRUE(std::filesystem::exists(path_));

  // Damaged in place, the same file: replaced at the next use.
  fail("10.0.0.3");
  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.write("garbage!", 8);
  }
  EXPECT_EQ(HealthVerdict::kUp, consult("10.0.0.3"));
  fail("10.0.0.4");
  EXPECT_EQ(gNow, FailedAtInFile(path_, "10.0.0.4"));
  EXPECT_EQ(1, MappingsOf(path_));
  ASSERT_EQ(1u, gNotices.size());
  EXPECT_NE(std::string::npos, gNotices[0].find("is damaged"));
}

// A table that cannot be used is tried again once per kRecheckMs, not at
// every request, and taken once it can be.
TEST_F(HealthFile, KeptMappingTriesAnUnusableTableAgainLater) {
  HealthMapping kept;
  kept.configure(FileSettings(path_), true);
  std::string bytes(HealthTable::Size(), '\0');
  HealthTable::Initialize(bytes.data());
  ASSERT_TRUE(writeTestFile(path_, bytes));
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0644));
  auto failThenConsult = [&kept]() {
    ServerHealth health(10000, &kept);
    health.record("10.0.0.1", "80", false);
    return health.consult("10.0.0.1", "80");
  };
  EXPECT_EQ(HealthVerdict::kUp, failThenConsult());
  ASSERT_EQ(0, ::chmod(path_.c_str(), 0600));
  EXPECT_EQ(HealthVerdict::kUp, failThenConsult());
  EXPECT_EQ(0u, FailedAtInFile(path_, "10.0.0.1"));
  gNow += HealthMapping::kRecheckMs;
  EXPECT_EQ(HealthVerdict::kDown, failThenConsult());
  ASSERT_EQ(1u, gNotices.size());
  EXPECT_NE(std::string::npos, gNotices[0].find("cannot use"));
}

// The table's default place, with folders of the test standing for
// /run/user and /dev/shm, and no file set.
class HealthPlace : public HealthFile {
 protected:
  void SetUp() override {
    HealthFile::SetUp();
    ASSERT_EQ(0, ::mkdir(run_.c_str(), 0755));
    ASSERT_EQ(0, ::mkdir(shm_.c_str(), 0777));
    ASSERT_EQ(0, ::chmod(shm_.c_str(), 01777));  // sticky, as /dev/shm
    setHealthRoots(run_.c_str(), shm_.c_str());
  }
  void TearDown() override {
    setHealthRoots(nullptr, nullptr);
    std::error_code ignored;
    std::filesystem::remove_all(run_, ignored);
    std::filesystem::remove_all(shm_, ignored);
    HealthFile::TearDown();
  }

  // Marks a server down in another process, as another gateway of the user
  // would; true when this process then sees the mark. runtimeDir stands
  // for XDG_RUNTIME_DIR (empty: not set).
  bool markSeenAcrossProcesses(const char* host,
                               const std::string& runtimeDir = "") {
    HealthSettings settings;
    settings.runtimeDir = runtimeDir;
    HealthMapping mapping;
    mapping.configure(settings, false);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ServerHealth health(10000, &mapping);
      health.record(host, "80", false);
      ::_exit(0);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    ServerHealth health(10000, &mapping);
    return health.consult(host, "80") == HealthVerdict::kDown;
  }

  const std::string uid_ = std::to_string(::geteuid());
  const std::string run_ = dir_.file("run");
  const std::string shm_ = dir_.file("shm");
  const std::string userRun_ = run_ + "/" + uid_;
  const std::string shmDir_ = shm_ + "/mwcgi-" + uid_;
};

TEST_F(HealthPlace, TableGoesToTheFirstDirectoryOfTheUsersOwn) {
  const std::string xdg = dir_.file("xdg");
  struct Case {
    const char* name;
    const char* runtimeDir;  // XDG_RUNTIME_DIR; empty: not set
    mode_t runtimeMode;      // of xdg; 0: not made
    mode_t userRunMode;      // of /run/user/UID; 0: not made
    std::string table;
  };
  const Case kCases[] = {
      {"runtime directory", xdg.c_str(), 0700, 0700, xdg + "/mwcgi-health"},
      {"runtime directory open to others", xdg.c_str(), 0755, 0700,
       userRun_ + "/mwcgi-health"},
      {"relative runtime directory", "xdg", 0, 0700,
       userRun_ + "/mwcgi-health"},
      {"no runtime directory", "", 0, 0, shmDir_ + "/health"},
      {"/run/user/UID open to the group", "", 0, 0750, shmDir_ + "/health"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    for (const std::string& d : {xdg, userRun_, shmDir_}) {
      std::filesystem::remove_all(d, ignored);
    }
    if (c.runtimeMode != 0) {
      ASSERT_EQ(0, ::mkdir(xdg.c_str(), 0700));
      ASSERT_EQ(0, ::chmod(xdg.c_str(), c.runtimeMode));
    }
    if (c.userRunMode != 0) {
      ASSERT_EQ(0, ::mkdir(userRun_.c_str(), 0700));
      ASSERT_EQ(0, ::chmod(userRun_.c_str(), c.userRunMode));
    }
    EXPECT_TRUE(markSeenAcrossProcesses("10.0.0.1", c.runtimeDir));
    struct stat st;
    ASSERT_EQ(0, ::lstat(c.table.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(HealthTable::Size(), static_cast<size_t>(st.st_size));
    // Shared memory is used only when no better place is the user's.
    const bool inShm = c.table.rfind(shmDir_, 0) == 0;
    EXPECT_EQ(inShm, Exists(shmDir_));
    if (inShm) {
      ASSERT_EQ(0, ::lstat(shmDir_.c_str(), &st));
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(0700u, st.st_mode & 0777);
    }
  }
  EXPECT_TRUE(gNotices.empty()) << gNotices.front();
}

// What another user can put at the names in shared memory (a file at the
// table's old name, a file, a directory or a link at the directory's
// name): never written to or through, and where the user has a runtime
// directory the table is kept as ever.
TEST_F(HealthPlace, NamesTakenByAnotherUserAreNeitherUsedNorFollowed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to make files that another user owns";
  }
  const struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "there is no user nobody";
  const uid_t other = nobody->pw_uid;
  const std::string mine = dir_.file("mine");  // a directory of the user's
  ASSERT_EQ(0, ::mkdir(mine.c_str(), 0700));

  enum Taken { kOldName, kFile, kDirectory, kLink };
  struct Case {
    const char* name;
    Taken taken;
    bool userRun;  // /run/user/UID is there
    bool kept;     // the table is kept
  };
  const Case kCases[] = {
      {"file at the old name", kOldName, false, true},
      {"file at the directory's name", kFile, false, false},
      {"directory of another user", kDirectory, false, false},
      {"link to a directory of the user's", kLink, false, false},
      {"directory of another user, runtime directory", kDirectory, true, true},
      {"link, runtime directory", kLink, true, true},
  };
  const std::string oldName = shm_ + "/mwcgi-health-" + uid_;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    for (const std::string& d : {userRun_, shmDir_, oldName}) {
      std::filesystem::remove_all(d, ignored);
    }
    ForgetHealthComplaints();
    gNotices.clear();
    std::string taken = shmDir_;
    switch (c.taken) {
      case kOldName:
        taken = oldName;
        [[fallthrough]];
      case kFile:
        ASSERT_TRUE(writeTestFile(taken, ""));
        ASSERT_EQ(0, ::chmod(taken.c_str(), 0666));
        break;
      case kDirectory:  // private to its owner: only the owner tells
        ASSERT_EQ(0, ::mkdir(taken.c_str(), 0700));
        ASSERT_EQ(0, ::chmod(taken.c_str(), 0700));
        break;
      case kLink:
        ASSERT_EQ(0, ::symlink(mine.c_str(), taken.c_str()));
        break;
    }
    ASSERT_EQ(0, ::lchown(taken.c_str(), other, other));
    if (c.userRun) {
      ASSERT_EQ(0, ::mkdir(userRun_.c_str(), 0700));
    }

    EXPECT_EQ(c.kept, markSeenAcrossProcesses("10.0.0.1"));
    // Nothing was written at, in or through the name taken.
    struct stat st;
    ASSERT_EQ(0, ::lstat(taken.c_str(), &st));
    EXPECT_EQ(other, st.st_uid);
    if (S_ISREG(st.st_mode)) {
      EXPECT_EQ(0, st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      EXPECT_TRUE(IsEmptyDirectory(taken));
    }
    EXPECT_TRUE(IsEmptyDirectory(mine));
    if (c.kept) {
      EXPECT_TRUE(gNotices.empty()) << gNotices.front();
    } else {
      // Logged once by this process (the child logged its own).
      ASSERT_EQ(1u, gNotices.size());
      EXPECT_NE(std::string::npos, gNotices[0].find(shmDir_)) << gNotices[0];
    }
  }
}

#endif  // _WIN32

}  // namespace
