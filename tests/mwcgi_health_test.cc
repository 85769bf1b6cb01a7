// The host-wide memory of servers that are down, through the mwcgi program:
// separate processes share what one of them learnt about a silent server.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client/server_health.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "testing/fake_app_server.h"
#include "testing/mwcgi_fixture.h"
#include "testing/mwcgi_runner.h"

namespace {

using mwcgi_test::ConfigDir;
using mwcgi_test::ErrorOutput;
using mwcgi_test::ServerAt;
using Step = FakeAppServer::Step;

const std::string kAnswer =
    "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\n\r\n";
const std::string kBare = "0123456789abcdef01234567";

// When the table in the test's directory last saw a connection to the port
// fail; 0 when it has not (or there is no table).
uint64_t FailedAt(const ConfigDir& config, uint16_t port) {
  const std::string path = config.path() + "/health";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const size_t size = HealthTable::Size();
  void* bytes = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (bytes == MAP_FAILED) return 0;
  uint64_t at = 0;
  if (HealthTable::Valid(bytes, size)) {
    // The table's reads are atomic; a copy keeps this mapping read-only.
    std::vector<char> copy(static_cast<char*>(bytes),
                           static_cast<char*>(bytes) + size);
    at = HealthTable(copy.data())
             .failedAt(
                 HealthTable::Key("127.0.0.1", std::to_string(port).c_str()));
  }
  munmap(bytes, size);
  return at;
}

long Percentile(std::vector<long> values, double share) {
  std::sort(values.begin(), values.end());
  const size_t at = static_cast<size_t>(share * (values.size() - 1) + 0.5);
  return values[at];
}

class MwcgiHealth : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(config_.path().empty());
    ASSERT_TRUE(silent_.ok()) << "the accept queue could not be filled";
    live_.connections = 1000;
    ASSERT_TRUE(live_.Start({{Step::kMessage, 6, kAnswer},
                             {Step::kMessage, 4, "live"},
                             {Step::kMessage, 7, ""}}));
  }
  void TearDown() override { live_.Stop(); }

  MwcgiResult Run(const std::string& client,
                  const std::vector<std::string>& more = {}) {
    MwcgiRun run = config_.Run("/usr/lib/cgi-bin/" + client);
    for (const std::string& entry : more) run.env.push_back(entry);
    return RunMwcgi(run);
  }
  bool Answered(const MwcgiResult& result) {
    return result.exitStatus == 0 &&
           result.out == kAnswer.substr(kAnswer.find("Content")) + "live";
  }

  ConfigDir config_;
  SilentPort silent_;
  FakeAppServer live_;
};

// Once one request has waited for the silent server, the requests after it
// pass the silent server over: none of them waits its connect time-out,
// which would have renewed its mark. Prints the 99th percentile of the
// requests' times beside that of the same requests with both servers live.
TEST_F(MwcgiHealth, SilentServerIsPassedOverAfterOneWait) {
  const uint16_t live = live_.port();
  config_.WriteClients(
      std::string("[") + mwcgi_test::kIndexName +
      "]\r\nhealth.cgi=\r\nlive.cgi=\r\n\r\n[health.cgi]\r\nMARBLEWICK_"
      "SERVER=" +
      ServerAt(silent_.port()) + ":" + ServerAt(live) +
      "\r\nSERVERRETRYSECONDS=300\r\n\r\n[live.cgi]\r\nMARBLEWICK_SERVER=" +
      ServerAt(live) + ":" + ServerAt(live) + "\r\n\r\n");

  // The fail-over starts at random: some request starts at the silent one.
  int untilMarked = 0;
  while (FailedAt(config_, silent_.port()) == 0 && untilMarked < 40) {
    const MwcgiResult result = Run("health.cgi");
    ASSERT_TRUE(Answered(result)) << result.out;
    ++untilMarked;
  }
  const uint64_t marked = FailedAt(config_, silent_.port());
  ASSERT_NE(0u, marked) << "no request tried the silent server";

  constexpr int kRequests = 200;
  std::vector<long> withSilent;
  std::vector<long> allLive;
  for (int i = 0; i < kRequests; ++i) {
    const MwcgiResult result = Run("health.cgi");
    ASSERT_TRUE(Answered(result)) << result.out;
    withSilent.push_back(result.elapsedMs);
  }
  EXPECT_EQ(marked, FailedAt(config_, silent_.port()))
      << "a request tried the silent server again";
  for (int i = 0; i < kRequests; ++i) {
    const MwcgiResult result = Run("live.cgi");
    ASSERT_TRUE(Answered(result)) << result.out;
    allLive.push_back(result.elapsedMs);
  }
  std::printf(
      "%d requests after the first failure: 99th percentile %ld ms, median "
      "%ld ms; with both servers live: %ld ms, %ld ms (%d requests before "
      "the silent server was marked)\n",
      kRequests, Percentile(withSilent, 0.99), Percentile(withSilent, 0.5),
      Percentile(allLive, 0.99), Percentile(allLive, 0.5), untilMarked);
}

// A reference to the silent server: the first request waits for it, the
// next ones pass it over at once, and one request after the retry period
// tries it again.
TEST_F(MwcgiHealth, SilentServerIsProbedAgainAfterTheRetryPeriod) {
  config_.WriteClientsForServer(
      "health.cgi",
      "sil1," + ServerAt(silent_.port()) + ":liv1," + ServerAt(live_.port()),
      "SERVERRETRYSECONDS=1\r\n");
  const std::vector<std::string> toSilent = {
      "HTTP_COOKIE=MarbleWick_UserReference=sil1" + kBare};

  MwcgiResult result = Run("health.cgi", toSilent);
  ASSERT_TRUE(Answered(result)) << result.out;
  EXPECT_GE(result.elapsedMs, 900) << "the silent server was not tried";
  const uint64_t first = FailedAt(config_, silent_.port());
  ASSERT_NE(0u, first);

  result = Run("health.cgi", toSilent);
  ASSERT_TRUE(Answered(result)) << result.out;
  // Passed over, unless this process started after the period had ended.
  if (MonotonicMilliseconds() < first + 1000) {
    EXPECT_EQ(first, FailedAt(config_, silent_.port()));
  }

  while (MonotonicMilliseconds() < first + 1100) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  result = Run("health.cgi", toSilent);
  ASSERT_TRUE(Answered(result)) << result.out;
  const uint64_t probed = FailedAt(config_, silent_.port());
  EXPECT_GE(probed, first + 1000) << "no probe after the retry period";
}

// A server forced by argument is tried even while it is marked down; its
// failure renews the mark and no other server is tried.
TEST_F(MwcgiHealth, ForcedServerIsTriedWhileMarkedDown) {
  config_.WriteClientsForServer(
      "health.cgi",
      "sil1," + ServerAt(silent_.port()) + ":liv1," + ServerAt(live_.port()),
      "FORCE_SERVER_ARG_NAME=server\r\nSERVERRETRYSECONDS=300\r\n");
  MwcgiRun run = config_.Run("/usr/lib/cgi-bin/health.cgi");
  for (std::string& entry : run.env) {
    if (entry.rfind("QUERY_STRING=", 0) == 0)
      entry = "QUERY_STRING=server=sil1";
  }
  MwcgiResult result = RunMwcgi(run);
  EXPECT_EQ(602 & 0xFF, result.exitStatus);
  const uint64_t first = FailedAt(config_, silent_.port());
  ASSERT_NE(0u, first);
  result = RunMwcgi(run);
  EXPECT_EQ(602 & 0xFF, result.exitStatus);
  EXPECT_EQ(ErrorOutput(602,
                        "Tried connecting to MarbleWick Server for "
                        "client health.cgi on sil1," +
                            ServerAt(silent_.port())),
            result.out);
  EXPECT_GT(FailedAt(config_, silent_.port()), first);
}

// A damaged table costs nothing but the memory: the request is answered,
// and the table is whole again afterwards.
TEST_F(MwcgiHealth, DamagedTableNeverFailsARequest) {
  config_.WriteClientsForServer(
      "health.cgi", ServerAt(live_.port()) + ":" + ServerAt(live_.port()));
  const std::string path = config_.path() + "/health";
  for (const std::string& bytes :
       {std::string("not a table"), std::string(HealthTable::Size(), '\x7f')}) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    ASSERT_EQ(0, chmod(path.c_str(), 0600));
    const MwcgiResult result = Run("health.cgi");
    EXPECT_TRUE(Answered(result)) << result.out;
    std::ifstream in(path, std::ios::binary);
    const std::string now(std::istreambuf_iterator<char>(in), {});
    EXPECT_TRUE(HealthTable::Valid(now.data(), now.size()));
  }
}

}  // namespace
