// Many first starts at once: 32 gateway processes, each for a client of its
// own, start together against one clients.ini that holds only the index
// stanza, so every one of them adds and saves its stanza, while other
// readers keep reading the file. Afterwards the file holds all 32 stanzas,
// every process answered its request, and no reader ever saw a cut file.
#include <errno.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "config/stanza.h"
#include "gtest/gtest.h"
#include "testing/fake_app_server.h"
#include "testing/mwcgi_fixture.h"
#include "testing/mwcgi_runner.h"

namespace {

using mwcgi_test::ConfigDir;
using mwcgi_test::kIndexName;
using Step = FakeAppServer::Step;

// A new stanza names this server; the test must listen there.
constexpr uint16_t kDefaultServerPort = 18155;
constexpr int kProcesses = 32;

// Moves this process into a network namespace of its own with its loopback
// up, so that the default server port is the test's alone. False where the
// system does not allow it.
bool OwnLoopback() {
  if (unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  struct ifreq request = {};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  close(fd);
  return up;
}

std::string ClientName(int i) {
  char name[16];
  std::snprintf(name, sizeof(name), "client%02d", i);
  return name;
}

TEST(MwcgiConcurrency, FirstStartsOfManyClientsKeepEveryStanza) {
  // Where no namespace of its own can be had, the port must be free here.
  const bool isolated = OwnLoopback();
  FakeAppServer server;
  server.bindPort = kDefaultServerPort;
  server.connections = kProcesses;
  if (!server.Start({{Step::kMessage, 6,
                      "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\n"},
                     {Step::kMessage, 4, "ok"},
                     {Step::kMessage, 7, ""}})) {
    GTEST_SKIP() << "port " << kDefaultServerPort << " is taken"
                 << (isolated ? "" : " and no network namespace of our own");
  }

  ConfigDir dir;
  dir.WriteClients(std::string("[") + kIndexName + "]\r\n\r\n");
  const std::string path = dir.clientsPath();

  // Readers take the file as the gateway does, under a shared lock. Each
  // read must parse, list no client without its stanza, and never hold
  // fewer stanzas than the same reader saw before.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::vector<std::string> readerFailures(2);
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      int seen = 0;
      while (!stop) {
        ConfigFile file(path.c_str(), kIndexName);
        if (!file.Read()) {
          readerFailures[r] = "a read failed";
          return;
        }
        int count = 0;
        while (file.StanzaAt(count) != nullptr) ++count;
        if (count < seen) {
          readerFailures[r] = "stanzas went missing";
          return;
        }
        seen = count;
        for (uint32_t i = 0; i < file.IndexCount(); ++i) {
          if (file.IndexedStanza(i) == nullptr) {
            readerFailures[r] = "an index entry without its stanza";
            return;
          }
        }
        ++reads;
      }
    });
  }

  std::vector<MwcgiResult> results(kProcesses);
  std::vector<std::thread> gateways;
  for (int i = 0; i < kProcesses; ++i) {
    gateways.emplace_back([&dir, &results, i] {
      MwcgiRun run = dir.Run("/usr/lib/cgi-bin/" + ClientName(i));
      run.timeoutMs = 60000;
      results[i] = RunMwcgi(run);
    });
  }
  for (std::thread& t : gateways) t.join();
  stop = true;
  for (std::thread& t : readers) t.join();
  server.Stop();

  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE(ClientName(i));
    EXPECT_EQ(0, results[i].exitStatus);
    EXPECT_EQ("Content-type: text/plain\r\n\r\nok", results[i].out);
  }
  EXPECT_EQ(kProcesses, server.completed.load());
  for (const std::string& failure : readerFailures) EXPECT_EQ("", failure);
  EXPECT_GT(reads.load(), 0);

  ConfigFile file(path.c_str(), kIndexName);
  ASSERT_TRUE(file.Read());
  EXPECT_EQ(static_cast<uint32_t>(kProcesses), file.IndexCount());
  for (int i = 0; i < kProcesses; ++i) {
    SCOPED_TRACE(ClientName(i));
    Stanza* stanza = file.FindStanza(MwText(ClientName(i).c_str()));
    ASSERT_NE(nullptr, stanza);
    MwText server;
    ASSERT_TRUE(stanza->Get("MARBLEWICK_SERVER", server));
    EXPECT_STREQ("127.0.0.1,18155", server.cStr());
  }
  EXPECT_EQ(nullptr, file.StanzaAt(kProcesses + 1));
}

}  // namespace
