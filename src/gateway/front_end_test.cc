#include "gateway/front_end.h"

#include <string>

#include "client/soc_cgi_mwsp_client.h"
#include "config/stanza.h"
#include "gateway/client_definition.h"
#include "gtest/gtest.h"

namespace {

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedStanza_ = clientStanza;
    savedTimeout_ = ioTimeoutMs;
    errorState.Reset();
  }
  void TearDown() override {
    clientStanza = savedStanza_;
    ioTimeoutMs = savedTimeout_;
    clientNameText.clear();
    iniFileName.clear();
    singleRequest = 1;
    errorState.Reset();
  }

  Stanza* savedStanza_ = nullptr;
  uint32_t savedTimeout_ = 0;
};

TEST_F(FrontEndTest, SetClientNamesNeedsAName) {
  for (const char* name : {static_cast<const char*>(nullptr), ""}) {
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
  EXPECT_STREQ("/srv/error.html", ReadClientOption("error_html").cStr());
  EXPECT_EQ(0u, ReadClientOption("EMPTY").length());
  EXPECT_EQ(0u, ReadClientOption("MISSING").length());
  clientStanza = nullptr;
  EXPECT_EQ(0u, ReadClientOption("ERROR_HTML").length());
}

TEST_F(FrontEndTest, ClientHandlesAreChecked) {
  EXPECT_FALSE(DestroyClient(nullptr));
  EXPECT_EQ(nullptr, NewRequest(nullptr));
  RequestRecord record;
  EXPECT_FALSE(FreeRequest(nullptr, &record));
  EXPECT_FALSE(ConnectClient(nullptr, &record));
  EXPECT_EQ(602, errorState.code);
  EXPECT_FALSE(SendClientRequest(nullptr, &record));
  EXPECT_EQ(604, errorState.code);
  EXPECT_EQ(0u, errorState.detail.length());
}

TEST_F(FrontEndTest, CreateClientAppliesTheConfiguredTimeout) {
  ioTimeoutMs = 30000;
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

}  // namespace
