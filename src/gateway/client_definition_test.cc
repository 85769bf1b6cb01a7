#include "gateway/client_definition.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "config/config_file.h"
#include "config/stanza.h"
#include "gateway/client_rules.h"
#include "gateway/front_end.h"
#include "gtest/gtest.h"
#include "runtime/t_thread.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

constexpr char kIndexHeader[] = "[MarbleWick Client Definitions]\r\n";

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  ASSERT_TRUE(writeTestFile(path, bytes));
}

// File stamps have a resolution of one second; tests set them outright.
void SetMtime(const std::string& path, time_t seconds) {
  ASSERT_TRUE(setModificationTime(path, seconds));
}

// Puts a new file in place whose stamp is already `seconds` when a running
// refresher first can see it: written beside the path, stamped, renamed.
void ReplaceFileStamped(const std::string& path, const std::string& bytes,
                        time_t seconds) {
  const std::string staged = path + ".new";
  WriteFileBytes(staged, bytes);
  SetMtime(staged, seconds);
  // std::filesystem replaces an existing file on Windows too, but not
  // while a reader holds it open without delete sharing (the refresher's
  // reads, which are short): tried again for a while.
  std::error_code error;
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::filesystem::rename(staged, path, error);
    if (!error) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(error) << error.message();
}

time_t Mtime(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mtime : 0;
}

// The value of key in the loaded client stanza, read as the front end
// reads options; "<missing>" when there is no such key.
std::string Option(const char* key) {
  EXPECT_TRUE(definitionLock.AcquireRead());
  MwText value;
  const bool found = clientStanza != nullptr && clientStanza->Get(key, value);
  definitionLock.ReleaseRead();
  return found ? value.cStr() : "<missing>";
}

class ClientDefinitionTest : public ::testing::Test {
 protected:
  // The lock's events exist only between start-up and shutdown; the suite
  // plays both, so that tests of GatewayInit find the lock as at program
  // start.
  static void SetUpTestSuite() { ASSERT_TRUE(definitionLock.CreateEvents()); }
  static void TearDownTestSuite() { definitionLock.Destroy(); }

  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ioTimeoutMs = 0;
    errorState.SetError(601, nullptr);
  }

  void TearDown() override {
    ASSERT_TRUE(definitionLock.AcquireWrite());
    ReleaseClientDefinition();
    definitionLock.ReleaseWrite();
  }

  // Writes clients.ini with a stamp well in the past, so that a later
  // write by the code under test shows as a change.
  void WriteClients(const std::string& bytes) {
    WriteFileBytes(path_, bytes);
    SetMtime(path_, kOldStamp);
  }

  bool Load(const char* clientName, bool report = true) {
    clientNameText.assign(clientName);
    iniFileName.assign("clients.ini");
    return LoadClientDefinition(report);
  }

  static constexpr time_t kOldStamp = 1000000000;
  TempDir dir_;
  const std::string path_ = dir_.file("clients.ini");
  ScopedConfigDir configDir_{dir_.path().c_str()};
};

// A stanza the gateway writes itself refuses every file request
// (FILEREQUESTROOTS with no directory): its default server's port is one
// any local user may bind. The administrator's stanza keeps its own keys.
TEST_F(ClientDefinitionTest, MissingStanzaIsCreatedListedAndSaved) {
  WriteClients(std::string(kIndexHeader) +
               "shop=\r\n\r\n[shop]\r\nMARBLEWICK_SERVER=10.0.0.1,1\r\n\r\n");
  ASSERT_TRUE(Load("gw"));
  ASSERT_NE(nullptr, clientStanza);
  EXPECT_STREQ("gw", clientStanza->Name().cStr());
  EXPECT_EQ("127.0.0.1,18155", Option("MARBLEWICK_SERVER"));
  EXPECT_EQ("", Option("FILEREQUESTROOTS"));
  EXPECT_EQ(std::string(kIndexHeader) +
                "gw=\r\nshop=\r\n\r\n"
                "[shop]\r\nMARBLEWICK_SERVER=10.0.0.1,1\r\n\r\n"
                "[gw]\r\nFILEREQUESTROOTS=\r\n"
                "MARBLEWICK_SERVER=127.0.0.1,18155\r\n\r\n",
            ReadFileBytes(path_));
  // Loaded again, the saved stanza still refuses, and the stanza that an
  // administrator wrote without the key is not given one.
  ASSERT_TRUE(Load("gw"));
  EXPECT_EQ("", Option("FILEREQUESTROOTS"));
  ASSERT_TRUE(Load("shop"));
  EXPECT_EQ("<missing>", Option("FILEREQUESTROOTS"));
  EXPECT_EQ(0u, ioTimeoutMs);
}

TEST_F(ClientDefinitionTest, ExistingCompleteStanzaIsNotSavedAgain) {
  const std::string content = std::string(kIndexHeader) +
                              "gw=\r\n\r\n; a comment the writer would drop\r\n"
                              "[gw]\r\nMARBLEWICK_SERVER=h,1\r\n\r\n";
  WriteClients(content);
  ASSERT_TRUE(Load("gw"));
  EXPECT_EQ(content, ReadFileBytes(path_));
  EXPECT_EQ(kOldStamp, Mtime(path_));
}

TEST_F(ClientDefinitionTest, NameDifferingInCaseFindsTheStanza) {
  const std::string content = std::string(kIndexHeader) +
                              "GW.exe=\r\n\r\n"
                              "[GW.exe]\r\nMARBLEWICK_SERVER=h,1\r\n\r\n";
  WriteClients(content);
  ASSERT_TRUE(Load("gw.EXE"));
  EXPECT_STREQ("GW.exe", clientStanza->Name().cStr());
  EXPECT_EQ("h,1", Option("MARBLEWICK_SERVER"));
  EXPECT_EQ(content, ReadFileBytes(path_));
}

TEST_F(ClientDefinitionTest, ServerListIsBuiltFromHostAndPorts) {
  struct Case {
    const char* ports;
    const char* server;
  };
  const Case kCases[] = {
      {"80:81", "h,80:h,81"},
      {"80", "h,80"},
      {"80:81:82", "h,80:h,81:h,82"},
      // The empty last part after a trailing ':' gives an empty port.
      {"80:", "h,80:h,"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.ports);
    WriteClients(std::string(kIndexHeader) + "gw=\r\n\r\n[gw]\r\n" +
                 "MARBLEWICK_HOST=h\r\nMARBLEWICK_PORT=" + c.ports +
                 "\r\n\r\n");
    ASSERT_TRUE(Load("gw"));
    EXPECT_EQ(c.server, Option("MARBLEWICK_SERVER"));
    EXPECT_EQ(std::string(kIndexHeader) + "gw=\r\n\r\n[gw]\r\n" +
                  "MARBLEWICK_HOST=h\r\nMARBLEWICK_PORT=" + c.ports +
                  "\r\nMARBLEWICK_SERVER=" + c.server + "\r\n\r\n",
              ReadFileBytes(path_));
  }
}

TEST_F(ClientDefinitionTest, StanzaFailuresNameTheirCodeAndReleaseAll) {
  struct Case {
    const char* what;
    const char* content;  // null: no clients.ini
    int code;
  };
  const Case kCases[] = {
      {"no index stanza", "[shop]\r\nMARBLEWICK_SERVER=h,1\r\n\r\n",
       kClientConfigStanza},
      {"empty server list",
       "[MarbleWick Client Definitions]\r\ngw=\r\n\r\n"
       "[gw]\r\nMARBLEWICK_SERVER=\r\n\r\n",
       kClientConfigHostPort},
      {"no server, host or port",
       "[MarbleWick Client Definitions]\r\ngw=\r\n\r\n"
       "[gw]\r\nCLIENTIOTIMEOUT=5\r\n\r\n",
       kClientConfigHostPort},
      {"host without port",
       "[MarbleWick Client Definitions]\r\ngw=\r\n\r\n"
       "[gw]\r\nMARBLEWICK_HOST=h\r\nMARBLEWICK_PORT=\r\n\r\n",
       kClientConfigHostPort},
      {"no clients.ini", nullptr, kClientConfigWriteStanza},
      {"syntax error", "[MarbleWick Client Definitions]\r\n  \r\n",
       kClientConfigWriteStanza},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.content != nullptr) WriteClients(c.content);

    ConfigFile file(path_.c_str(), kClientIndexName);
    Stanza* stanza = nullptr;
    EXPECT_EQ(c.code, LoadOrCreateClientStanza(&file, MwText("gw"), &stanza));

    errorState.SetError(601, nullptr);
    EXPECT_FALSE(Load("gw"));
    EXPECT_EQ(601, errorState.code);
    EXPECT_EQ("An error occurred while parsing the config file " + path_ +
                  " for client gw. Check the file format is correct and the "
                  "owner of the http process has file permissions to read "
                  "the file. (" +
                  ClientConfigCodeName(c.code) + ")",
              errorState.detail.cStr());
    EXPECT_EQ(nullptr, clientsFile);
    EXPECT_EQ(nullptr, clientStanza);
    EXPECT_EQ(0u, clientNameText.length());
    EXPECT_EQ(0u, iniFileName.length());
    if (c.content != nullptr) {
      EXPECT_EQ(c.content, ReadFileBytes(path_)) << "the file was changed";
    } else {
      EXPECT_EQ(-1, access(path_.c_str(), F_OK)) << "the file was created";
    }
    std::remove(path_.c_str());
  }
}

TEST_F(ClientDefinitionTest, ReportFalseLeavesTheDetailAlone) {
  errorState.SetError(601, "earlier");
  EXPECT_FALSE(Load("gw", false));
  EXPECT_STREQ("earlier", errorState.detail.cStr());
}

TEST_F(ClientDefinitionTest, EarlyFailuresKeepTheLoadedDefinition) {
  WriteClients(std::string(kIndexHeader) +
               "gw=\r\n\r\n[gw]\r\nMARBLEWICK_SERVER=h,1\r\n\r\n");
  ASSERT_TRUE(Load("gw"));
  ConfigFile* const loaded = clientsFile;

  clientNameText.clear();
  EXPECT_FALSE(LoadClientDefinition(true));
  EXPECT_STREQ("ClientName or IniFileName is empty", errorState.detail.cStr());

  clientNameText.assign("gw");
  iniFileName.clear();
  EXPECT_FALSE(LoadClientDefinition(true));
  EXPECT_STREQ("ClientName or IniFileName is empty", errorState.detail.cStr());

  iniFileName.assign("clients.ini");
  {
    ScopedConfigDir none(nullptr);
    EXPECT_FALSE(LoadClientDefinition(true));
    EXPECT_STREQ(
        "Unable to get the file path for the config file: clients.ini. Check "
        "that the marblewick configure path has been set properly.",
        errorState.detail.cStr());
  }

  EXPECT_EQ(loaded, clientsFile);
  EXPECT_EQ("h,1", Option("MARBLEWICK_SERVER"));
}

TEST_F(ClientDefinitionTest, IoTimeoutIsReadInSeconds) {
  struct Case {
    const char* line;  // null: no key
    uint32_t want;
  };
  const Case kCases[] = {
      {"CLIENTIOTIMEOUT=30", 30000},
      {"CLIENTIOTIMEOUT=abc", 0},
      {"CLIENTIOTIMEOUT=", 0},
      {"CLIENTIOTIMEOUT= 7s", 7000},
      // 4294968 s is 4294968000 ms, which wraps to 704 in 32 bits.
      {"CLIENTIOTIMEOUT=4294968", 704},
      {nullptr, 1234},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line == nullptr ? "no key" : c.line);
    std::string stanza = "[gw]\r\nMARBLEWICK_SERVER=h,1\r\n";
    if (c.line != nullptr) stanza += std::string(c.line) + "\r\n";
    WriteClients(std::string(kIndexHeader) + "gw=\r\n\r\n" + stanza + "\r\n");
    ioTimeoutMs = 1234;
    ASSERT_TRUE(Load("gw"));
    EXPECT_EQ(c.want, ioTimeoutMs);
  }
}

TEST_F(ClientDefinitionTest, SwappedServerListIsKeptAsWritten) {
  const std::string content = std::string(kIndexHeader) +
                              "gw=\r\n\r\n[gw]\r\nMARBLEWICK_SERVER=h:80,g:81"
                              "\r\n\r\n";
  WriteClients(content);
  ASSERT_TRUE(Load("gw"));
  EXPECT_EQ("h:80,g:81", Option("MARBLEWICK_SERVER"));
  EXPECT_EQ(content, ReadFileBytes(path_));
}

TEST_F(ClientDefinitionTest, CurrentUntilTheFileGetsNewer) {
  EXPECT_FALSE(ClientDefinitionCurrent()) << "nothing loaded";
  WriteClients(std::string(kIndexHeader) +
               "gw=\r\n\r\n[gw]\r\nMARBLEWICK_SERVER=h,1\r\n\r\n");
  ASSERT_TRUE(Load("gw"));
  EXPECT_TRUE(ClientDefinitionCurrent());
  SetMtime(path_, kOldStamp - 100);
  EXPECT_TRUE(ClientDefinitionCurrent()) << "an older file is current";
  SetMtime(path_, kOldStamp + 1);
  EXPECT_FALSE(ClientDefinitionCurrent());
  std::remove(path_.c_str());
  EXPECT_TRUE(ClientDefinitionCurrent()) << "a vanished file has stamp 0";
}

TEST_F(ClientDefinitionTest, RefreshTickReloadsOnlyAChangedFile) {
  WriteClients(std::string(kIndexHeader) +
               "gw=\r\n\r\n[gw]\r\nMARBLEWICK_SERVER=h,1\r\n\r\n");
  ASSERT_TRUE(Load("gw"));

  // Same stamp: the new content is not looked at.
  WriteFileBytes(path_, std::string(kIndexHeader) +
                            "gw=\r\n\r\n[gw]\r\nMARBLEWICK_SERVER=h,2\r\n\r\n");
  SetMtime(path_, kOldStamp);
  EXPECT_FALSE(RefreshTick(nullptr));
  EXPECT_EQ("h,1", Option("MARBLEWICK_SERVER"));

  SetMtime(path_, kOldStamp + 10);
  EXPECT_FALSE(RefreshTick(nullptr));
  EXPECT_EQ("h,2", Option("MARBLEWICK_SERVER"));
  EXPECT_STREQ("gw", clientNameText.cStr());

  WriteFileBytes(path_, "[gw\r\n");
  SetMtime(path_, kOldStamp + 20);
  errorState.SetError(601, "untouched");
  EXPECT_TRUE(RefreshTick(nullptr));
  EXPECT_EQ(nullptr, clientsFile);
  EXPECT_EQ(0u, clientNameText.length());
  EXPECT_STREQ("untouched", errorState.detail.cStr());
  EXPECT_TRUE(RefreshTick(nullptr)) << "nothing loaded: stop";
}

// Stamps count seconds: a change in the second that the loaded stamp
// records does not move the stamp. A stamp ahead of the clock stands for
// that second here; the change must still be picked up.
TEST_F(ClientDefinitionTest, ChangeInTheSecondOfTheLoadedStampIsSeen) {
  const time_t sameSecond = time(nullptr) + 100;
  WriteFileBytes(path_, std::string(kIndexHeader) +
                            "gw=\r\n\r\n[gw]\r\nMARBLEWICK_SERVER=h,1\r\n\r\n");
  SetMtime(path_, sameSecond);
  ASSERT_TRUE(Load("gw"));
  WriteFileBytes(path_, std::string(kIndexHeader) +
                            "gw=\r\n\r\n[gw]\r\nMARBLEWICK_SERVER=h,2\r\n\r\n");
  SetMtime(path_, sameSecond);
  EXPECT_FALSE(ClientDefinitionCurrent());
  EXPECT_FALSE(RefreshTick(nullptr));
  EXPECT_EQ("h,2", Option("MARBLEWICK_SERVER"));
}

// The refresher as a thread: a changed file shows within a period or two,
// and a file that no longer parses ends the thread.
TEST_F(ClientDefinitionTest, RefresherReloadsAndStopsOnABrokenFile) {
  WriteClients(std::string(kIndexHeader) +
               "gw=\r\n\r\n[gw]\r\nMARBLEWICK_SERVER=h,1\r\n\r\n");
  ASSERT_TRUE(Load("gw"));

  TPeriodicThread refresherUnderTest;
  // Stops the thread however the test ends.
  struct Stopper {
    TPeriodicThread& thread;
    ~Stopper() {
      thread.SetStopFlag(true);
      thread.WaitFor(20000);
      thread.Close();
    }
  } stopper{refresherUnderTest};
  refresherUnderTest.SetPeriod(50);
  refresherUnderTest.SetCallback(RefreshTick, nullptr);
  ASSERT_EQ(0, refresherUnderTest.Start(nullptr, nullptr));

  // A file written in place would carry the current time until stamped; a
  // reload in between would record that time, and the broken file below
  // (stamped earlier) would then look unchanged.
  ReplaceFileStamped(path_,
                     std::string(kIndexHeader) +
                         "gw=\r\n\r\n[gw]\r\nMARBLEWICK_SERVER=h,2\r\n"
                         "CLIENTIOTIMEOUT=9\r\n\r\n",
                     kOldStamp + 10);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Option("MARBLEWICK_SERVER") != "h,2" &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ("h,2", Option("MARBLEWICK_SERVER"));
  ASSERT_TRUE(definitionLock.AcquireRead());
  EXPECT_EQ(9000u, ioTimeoutMs);
  definitionLock.ReleaseRead();

  ReplaceFileStamped(path_, "not a stanza\r\n", kOldStamp + 20);
  EXPECT_EQ(0, refresherUnderTest.WaitFor(20000)) << "refresher still runs";
  ASSERT_TRUE(definitionLock.AcquireRead());
  EXPECT_EQ(nullptr, clientsFile);
  EXPECT_EQ(nullptr, clientStanza);
  definitionLock.ReleaseRead();
}

// Start-up as the entry point runs it: GatewayInit loads the definition
// and turns a failed load into code 601 with the detail of the load.
class ClientDefinitionStartUpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    errorState.Reset();
  }

  void TearDown() override {
    errorState.Reset();
    singleRequest = 1;
  }

  TempDir dir_;
  const std::string path_ = dir_.file("clients.ini");
  ScopedConfigDir configDir_{dir_.path().c_str()};
};

TEST_F(ClientDefinitionStartUpTest, GatewayInitLoadsOrNamesTheFailure) {
  struct Case {
    const char* what;
    const char* content;  // null: no clients.ini
    const char* failure;  // null: start-up succeeds
  };
  const Case kCases[] = {
      {"stanza created", "[MarbleWick Client Definitions]\r\n\r\n", nullptr},
      {"no index stanza", "[shop]\r\nMARBLEWICK_SERVER=h,1\r\n\r\n",
       "(CLIENT_CONFIG_ERR_STANZA)"},
      {"empty server list",
       "[MarbleWick Client Definitions]\r\ngw=\r\n\r\n"
       "[gw]\r\nMARBLEWICK_SERVER=\r\n\r\n",
       "(CLIENT_CONFIG_ERR_HOSTPORT)"},
      {"no clients.ini", nullptr, "(CLIENT_CONFIG_ERR_WRITE_STANZA)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.content != nullptr) WriteFileBytes(path_, c.content);
    const bool ok = GatewayInit(true, nullptr, "gw");
    EXPECT_EQ(c.failure == nullptr, ok);
    if (ok) {
      EXPECT_EQ(200, errorState.code);
      EXPECT_EQ("127.0.0.1,18155", Option("MARBLEWICK_SERVER"));
      EXPECT_NE(
          std::string::npos,
          ReadFileBytes(path_).find("[gw]\r\nFILEREQUESTROOTS=\r\n"
                                    "MARBLEWICK_SERVER=127.0.0.1,18155\r\n"));
      EXPECT_TRUE(GatewayShutdown());
    } else {
      const std::string detail = errorState.detail.cStr();
      EXPECT_EQ(601, errorState.code);
      ASSERT_GE(detail.size(), std::strlen(c.failure));
      EXPECT_EQ(c.failure, detail.substr(detail.size() - strlen(c.failure)));
    }
    EXPECT_EQ(nullptr, clientsFile);
    EXPECT_EQ(nullptr, clientStanza);
    std::remove(path_.c_str());
  }
}

TEST_F(ClientDefinitionStartUpTest, RefresherRunsOnlyWithoutSingleRequest) {
  const char kContent[] =
      "[MarbleWick Client Definitions]\r\ngw=\r\n\r\n"
      "[gw]\r\nMARBLEWICK_SERVER=h,1\r\n\r\n";
  WriteFileBytes(path_, kContent);
  ASSERT_TRUE(GatewayInit(true, nullptr, "gw"));
  EXPECT_EQ(kWaitFailed, refresher.WaitFor(0)) << "a refresher was started";
  EXPECT_TRUE(GatewayShutdown());

  ASSERT_TRUE(GatewayInit(false, nullptr, "gw"));
  EXPECT_EQ(kWaitTimeout, refresher.WaitFor(0)) << "no refresher runs";
  EXPECT_TRUE(GatewayShutdown());
  EXPECT_EQ(nullptr, clientsFile);
}

}  // namespace
