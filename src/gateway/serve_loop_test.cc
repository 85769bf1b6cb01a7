// The request loop of a long-lived front end with its refresher running:
// requests served one after another on this thread while the refresher
// reloads the client definition on its own. Built for ThreadSanitizer too.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "gateway/entry_point.h"
#include "gtest/gtest.h"
#include "testing/fake_cgi_io.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

void WriteClients(const std::string& path, const char* servers) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << "[MarbleWick Client Definitions]\r\nloop=\r\n\r\n[loop]\r\n"
         "MARBLEWICK_SERVER="
      << servers << "\r\n\r\n";
}

TEST(ServeLoop, RequestsGoOnWhileTheRefresherReloads) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.file("clients.ini");
  // Nothing listens on ports 1 and 2 of the loopback address: every request
  // ends at the connect step with a page that names the servers it tried.
  WriteClients(path, "127.0.0.1,1");
  ScopedConfigDir configDir(dir.path().c_str());
  std::strcpy(clientName, "loop");
  ASSERT_TRUE(GatewayInit(false, nullptr, clientName));

  std::thread editor([&] {
    // A later second than the first write: the stamp moves.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    WriteClients(path, "127.0.0.1,2");
  });
  const auto start = std::chrono::steady_clock::now();
  int requests = 0;
  bool sawNewList = false;
  while (!sawNewList &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(9)) {
    FakeCgiIo io;
    io.env["REQUEST_METHOD"] = "GET";
    ScopedCgiIo scope(&io);
    ASSERT_EQ(602, ServeRequest(true, "/cgi-bin/loop"));
    ++requests;
    sawNewList =
        io.output.find("for client loop on 127.0.0.1,2<") != std::string::npos;
    if (!sawNewList) {
      ASSERT_NE(std::string::npos,
                io.output.find("for client loop on 127.0.0.1,1<"));
    }
  }
  editor.join();
  EXPECT_TRUE(sawNewList) << "after " << requests << " requests";
  EXPECT_TRUE(DefinitionLoaded());

  // A file that no longer parses: the refresher releases the definition,
  // names included, while requests go on; they fail to connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "[loop\r\n";
  const auto broken = std::chrono::steady_clock::now();
  while (DefinitionLoaded() &&
         std::chrono::steady_clock::now() - broken < std::chrono::seconds(8)) {
    FakeCgiIo io;
    ScopedCgiIo scope(&io);
    ASSERT_EQ(602, ServeRequest(true, "/cgi-bin/loop"));
  }
  EXPECT_FALSE(DefinitionLoaded());
  EXPECT_TRUE(GatewayShutdown());
}

}  // namespace
