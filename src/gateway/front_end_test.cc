/*
 * Tests of the front end's process-wide state: name checks, handle checks, the cached client
 * settings, client creation with its flush before waiting, and start-up and shutdown with a real
 * definitions file. The globals (clientStanza, ioTimeoutMs, errorState, the names, singleRequest)
 * are shared by all tests, so FrontEndTest saves and restores them around each one. Tests that
 * change the stanza must call NoteClientDefinitionChanged before the settings reflect it.
 * GatewayStartTest adds a temporary configuration directory and destroys the lock's events first,
 * because GatewayInit creates them and creating them twice fails.
 */
#include "gateway/front_end.h"

#include <cstdio>
#include <deque>
#include <fstream>
#include <string>

#include "client/soc_cgi_mwsp_client.h"
#include "config/stanza.h"
#include "gateway/client_definition.h"
#include "gateway/client_rules.h"
#include "gtest/gtest.h"
#include "testing/fake_app_server.h"
#include "testing/fake_cgi_io.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests point clientStanza at Stanzas on their own stack, so the pointer in place before the
    // test is kept to be put back.
    savedStanza_ = clientStanza;
    savedTimeout_ = ioTimeoutMs;
    errorState.Reset();
  }
  void TearDown() override {
    clientStanza = savedStanza_;
    ioTimeoutMs = savedTimeout_;
    // Without this the cached ClientSettings would still hold what a test's stanza gave, and that
    // stanza no longer exists.
    NoteClientDefinitionChanged();
    clientNameText.clear();
    iniFileName.clear();
    singleRequest = 1;
    errorState.Reset();
  }

  Stanza* savedStanza_ = nullptr;
  uint32_t savedTimeout_ = 0;
};

TEST_F(FrontEndTest, SetClientNamesNeedsAName) {
  // The cast gives the braced list one element type, const char*; nullptr and "" alone have
  // different types and the loop's list could not be deduced.
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
    // SetClientNames only fills the detail, so the code set here must still read 601 afterwards.
    errorState.SetError(601, nullptr);
    EXPECT_FALSE(SetClientNames(name, "x.ini", true));
    EXPECT_STREQ("No client name defined", errorState.detail.cStr());
    EXPECT_EQ(601, errorState.code);
    EXPECT_EQ(0u, clientNameText.length());
  }
}

TEST_F(FrontEndTest, SetClientNamesDefaultsTheFileName) {
  ASSERT_TRUE(SetClientNames("shop", nullptr, true));
  EXPECT_STREQ("shop", clientNameText.cStr());
  EXPECT_STREQ("clients.ini", iniFileName.cStr());
  EXPECT_EQ(1, singleRequest);
  // An empty iniName defaults just like a null one, and the mode follows the last call.
  ASSERT_TRUE(SetClientNames("shop", "", false));
  EXPECT_STREQ("clients.ini", iniFileName.cStr());
  EXPECT_EQ(0, singleRequest);
  ASSERT_TRUE(SetClientNames("other", "mine.ini", true));
  EXPECT_STREQ("other", clientNameText.cStr());
  EXPECT_STREQ("mine.ini", iniFileName.cStr());
}

TEST_F(FrontEndTest, GatewayInitWithoutNameFailsWith601) {
  // Events as at program start: GatewayInit creates them, and creating them
  // twice fails (other tests of this program create them).
  definitionLock.Destroy();
  EXPECT_FALSE(GatewayInit(true, nullptr, ""));
  EXPECT_EQ(601, errorState.code);
  EXPECT_STREQ("No client name defined", errorState.detail.cStr());
  EXPECT_EQ(nullptr, clientStanza);
}

TEST_F(FrontEndTest, ReadClientOptionReadsTheStanza) {
  Stanza stanza("shop");
  stanza.Add("ERROR_HTML", "/srv/error.html");
  stanza.Add("EMPTY", "");
  clientStanza = &stanza;
  EXPECT_STREQ("/srv/error.html", ReadClientOption("ERROR_HTML").cStr());
  // Keys are found regardless of letter case.
  EXPECT_STREQ("/srv/error.html", ReadClientOption("error_html").cStr());
  // An empty value reads the same as a missing key here; only FindClientOption tells them apart.
  EXPECT_EQ(0u, ReadClientOption("EMPTY").length());
  EXPECT_EQ(0u, ReadClientOption("MISSING").length());
  clientStanza = nullptr;
  EXPECT_EQ(0u, ReadClientOption("ERROR_HTML").length());
}

// A long-lived front end reads its settings once per definition: a change
// of the stanza is seen once the definition is noted as changed, as a
// reload notes it.
TEST_F(FrontEndTest, SettingsAreKeptUntilTheDefinitionChanges) {
  Stanza stanza("shop");
  stanza.Add("MARBLEWICK_SERVER", "a,1:b,2");
  // "1K" is read as 1024 bytes, as checked below.
  stanza.Add("MAXREQUESTBODY", "1K");
  stanza.Add("PARSEFILEPATHS", "yes");
  clientStanza = &stanza;
  ioTimeoutMs = 7000;
  NoteClientDefinitionChanged();
  const ClientSettings& before = CurrentClientSettings();
  EXPECT_TRUE(before.loaded);
  EXPECT_EQ(7000u, before.ioTimeoutMs);
  EXPECT_EQ(1024u, before.maxRequestBody);
  EXPECT_TRUE(before.severalServers);
  EXPECT_TRUE(before.parseFilePaths);
  // With no FILEREQUESTROOTS key the roots are not confined; the changed stanza's empty value does
  // confine them.
  EXPECT_FALSE(before.fileRequestRoots.confined());

  Stanza changed("shop");
  changed.Add("MARBLEWICK_SERVER", "a,1");
  changed.Add("FILEREQUESTROOTS", "");
  clientStanza = &changed;
  ioTimeoutMs = 9000;
  // Until the change is noted, the settings taken from the first stanza are still served, though
  // clientStanza and ioTimeoutMs already differ.
  EXPECT_EQ(1024u, ReadMaxRequestBody()) << "read again before a change";
  NoteClientDefinitionChanged();
  EXPECT_EQ(9000u, ReadIoTimeoutMs());
  // The changed stanza has no MAXREQUESTBODY, so the default applies.
  EXPECT_EQ(kDefaultMaxRequestBody, ReadMaxRequestBody());
  EXPECT_FALSE(ClientListsSeveralServers());
  EXPECT_FALSE(CurrentClientSettings().parseFilePaths);
  EXPECT_TRUE(CurrentClientSettings().fileRequestRoots.confined());

  clientStanza = nullptr;
  NoteClientDefinitionChanged();
  EXPECT_FALSE(DefinitionLoaded());
  EXPECT_EQ(kDefaultMaxRequestBody, ReadMaxRequestBody());
}

TEST_F(FrontEndTest, ClientHandlesAreChecked) {
  EXPECT_FALSE(DestroyClient(nullptr));
  EXPECT_EQ(nullptr, NewRequest(nullptr));
  RequestRecord record;
  EXPECT_FALSE(FreeRequest(nullptr, &record));
  EXPECT_FALSE(ConnectClient(nullptr, &record));
  // A bad handle sets the step's code but leaves the detail empty.
  EXPECT_EQ(602, errorState.code);
  EXPECT_FALSE(SendClientRequest(nullptr, &record));
  EXPECT_EQ(604, errorState.code);
  EXPECT_EQ(0u, errorState.detail.length());
}

TEST_F(FrontEndTest, CreateClientAppliesTheConfiguredTimeout) {
  ioTimeoutMs = 30000;
  NoteClientDefinitionChanged();
  MwspClient* client = CreateClient();
  ASSERT_NE(nullptr, client);
  EXPECT_EQ(MwspClient::kTag, client->tag());
  EXPECT_EQ(30000u, client->setIoTimeout(0));
  RequestRecord* request = NewRequest(client);
  ASSERT_NE(nullptr, request);
  EXPECT_EQ(RequestRecord::kTag, request->tag);
  EXPECT_TRUE(FreeRequest(client, request));
  EXPECT_TRUE(DestroyClient(client));
}

// What the relay has written of the answer goes to the web server before
// the client waits for its server, and only then.
TEST_F(FrontEndTest, CreateClientFlushesTheAnswerBeforeWaitingForTheServer) {
  TestPort listener(true);
  ASSERT_TRUE(listener.ok());

  FakeCgiIo io;
  ScopedCgiIo scope(&io);
  MwspClient* client = CreateClient();
  ASSERT_NE(nullptr, client);
  // A short time-out makes the receive that finds nothing waiting run out quickly.
  client->setIoTimeout(50);
  ASSERT_TRUE(client->connectServer("127.0.0.1", listener.portText().c_str()));
  TestConnection peer(listener.acceptOne(10000));
  ASSERT_TRUE(peer.ok());
  Socket& s = static_cast<SocCGIMwspClient*>(client)->socket();
  char byte;
  // Output is pending before the peer sends, so the test can see whether a receive flushes it.
  io.write("piece", 5);
  ASSERT_TRUE(peer.sendBytes("x"));
  EXPECT_EQ(1, s.receive(&byte, 1, 0));  // there already: no flush
  EXPECT_TRUE(io.flushedOutputs.empty());
  EXPECT_EQ(-1, s.receive(&byte, 1, 0));  // waits, and runs out
  EXPECT_EQ(std::deque<std::string>{"piece"}, io.flushedOutputs);
  EXPECT_TRUE(DestroyClient(client));
}

// Start-up and tear-down with a client definitions file in a temporary
// configuration directory.
class GatewayStartTest : public FrontEndTest {
 protected:
  void SetUp() override {
    FrontEndTest::SetUp();
    // An empty path means the temporary directory could not be made.
    ASSERT_FALSE(dir_.path().empty());
    // Events as at program start.
    definitionLock.Destroy();
  }
  void WriteDefinitions(const char* fileName, const char* server) {
    std::ofstream out(dir_.file(fileName), std::ios::binary);
    // A list section naming shop, then its stanza; CLIENTIOTIMEOUT=7 is in seconds and becomes
    // 7000 ms.
    out << "[MarbleWick Client Definitions]\r\nshop=\r\n\r\n[shop]\r\n"
        << "MARBLEWICK_SERVER=" << server << "\r\nCLIENTIOTIMEOUT=7\r\n\r\n";
  }

  TempDir dir_;
  // Declared after dir_, so it is built from an already existing directory: members are
  // initialized in declaration order.
  ScopedConfigDir configDir_{dir_.path().c_str()};
};

TEST_F(GatewayStartTest, StartAndShutdownWithRefresher) {
  WriteDefinitions("clients.ini", "10.0.0.1,1");
  ASSERT_TRUE(GatewayInit(false, nullptr, "shop"));
  EXPECT_EQ(200, errorState.code);
  EXPECT_EQ(0, singleRequest);
  EXPECT_STREQ("10.0.0.1,1", ReadClientOption("MARBLEWICK_SERVER").cStr());
  EXPECT_EQ(7000u, ioTimeoutMs);
  // A zero-length wait that times out shows the thread is still running.
  EXPECT_EQ(kWaitTimeout, refresher.WaitFor(0)) << "refresher not running";

  EXPECT_TRUE(GatewayShutdown());
  EXPECT_EQ(nullptr, clientStanza);
  EXPECT_EQ(nullptr, clientsFile);
  EXPECT_EQ(0u, clientNameText.length());
  // The refresher has been stopped and let go.
  EXPECT_EQ(kWaitFailed, refresher.WaitFor(0));
}

TEST_F(GatewayStartTest, StartWithAnotherDefinitionsFile) {
  WriteDefinitions("clients.ini", "10.0.0.1,1");
  WriteDefinitions("other.ini", "10.0.0.2,2");
  ASSERT_TRUE(GatewayInit(true, "other.ini", "shop"));
  EXPECT_EQ(1, singleRequest);
  // A wait that fails shows there is no refresher thread at all.
  EXPECT_EQ(kWaitFailed, refresher.WaitFor(0)) << "refresher started";
  EXPECT_STREQ("10.0.0.2,2", ReadClientOption("MARBLEWICK_SERVER").cStr());
  EXPECT_TRUE(GatewayShutdown());
}

TEST_F(GatewayStartTest, UnreadableDefinitionsFailWith601AndRelease) {
  // No file was written, so the definitions cannot be read and start-up must undo what it had set
  // up.
  ASSERT_FALSE(GatewayInit(true, nullptr, "shop"));
  EXPECT_EQ(601, errorState.code);
  EXPECT_NE(std::string::npos, std::string(errorState.detail.cStr())
                                   .find("(CLIENT_CONFIG_ERR_WRITE_STANZA)"));
  EXPECT_EQ(nullptr, clientStanza);
  EXPECT_EQ(0u, clientNameText.length());
}

}  // namespace
