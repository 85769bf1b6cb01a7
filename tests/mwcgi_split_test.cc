// The answer's messages may reach the gateway in pieces of any size: split
// at every byte offset, or one byte at a time, the same answer gives the
// same standard output and the same acknowledgements. A server that sends
// ahead without waiting for acknowledgements gets none, and the gateway
// must still end by itself.
#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testing/fake_app_server.h"
#include "testing/mwcgi_fixture.h"
#include "testing/mwcgi_runner.h"

namespace {

using mwcgi_test::ConfigDir;
using mwcgi_test::ErrorOutput;
using mwcgi_test::ServerAt;
using Step = FakeAppServer::Step;
using Delivery = FakeAppServer::Delivery;

struct Outcome {
  MwcgiResult result;
  std::vector<std::pair<int32_t, int32_t>> answers;
  std::vector<std::string> fileReplies;
  std::string failure;
};

class MwcgiSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    page_ = dir_.path() + "/page.txt";
    std::ofstream(page_, std::ios::binary).write("file\0bytes", 10);
    script_ = {
        {Step::kMessage, 6,
         "HTTP/1.0 200 OK\r\nContent-type: text/plain\r\nX-A: 1\r\n\r\n"},
        {Step::kMessage, 4, "first chunk "},
        {Step::kMessage, 4, std::string("bin\0ary\r\n\xff", 10)},
        {Step::kMessage, 2, page_},
        {Step::kMessage, 4, "last"},
        {Step::kMessage, 7, ""},
    };
  }

  Outcome Run(Delivery delivery, bool hold = false) {
    Outcome outcome;
    FakeAppServer server;
    server.delivery = delivery;
    server.holdAfterScript = hold;
    EXPECT_TRUE(server.Start(script_));
    dir_.WriteClientsForServer("shop", ServerAt(server.port()),
                               "CLIENTIOTIMEOUT=1\r\n");
    MwcgiRun run = dir_.Run("/cgi-bin/shop");
    run.timeoutMs = 20000;
    outcome.result = RunMwcgi(run);
    server.Stop();
    outcome.answers = server.answers;
    outcome.fileReplies = server.fileReplies;
    outcome.failure = server.failure;
    return outcome;
  }

  size_t LongestMessage() const {
    size_t longest = 0;
    for (const Step& step : script_) {
      const bool hasText = step.kind != 7;
      longest = std::max(
          longest, frame(step.kind, hasText ? item(step.bytes) : "").size());
    }
    return longest;
  }

  ConfigDir dir_;
  std::string page_;
  std::vector<Step> script_;
};

const char kRelayed[] =
    "Content-type: text/plain\r\nX-A: 1\r\n\r\nfirst chunk "
    "bin\0ary\r\n\xfflast";

TEST_F(MwcgiSplit, EverySplitGivesTheSameOutputAndAcknowledgements) {
  const std::string relayed(kRelayed, sizeof(kRelayed) - 1);
  const std::vector<std::pair<int32_t, int32_t>> acks = {
      {6, 1}, {4, 1}, {4, 1}, {3, 1}, {4, 1}};
  const Outcome whole = Run(Delivery{});
  ASSERT_EQ(0, whole.result.exitStatus);
  ASSERT_EQ(relayed, whole.result.out);
  ASSERT_EQ(acks, whole.answers);
  ASSERT_EQ(std::vector<std::string>{std::string("file\0bytes", 10)},
            whole.fileReplies);

  std::vector<Delivery> deliveries = {{Delivery::kBytes, 0}};
  for (size_t offset = 1; offset < LongestMessage(); ++offset) {
    deliveries.push_back({Delivery::kSplit, offset});
  }
  for (const Delivery& delivery : deliveries) {
    SCOPED_TRACE(delivery.mode == Delivery::kBytes
                     ? std::string("one byte at a time")
                     : "split at " + std::to_string(delivery.offset));
    const Outcome split = Run(delivery);
    EXPECT_EQ(0, split.result.exitStatus);
    EXPECT_EQ("", split.result.err);
    EXPECT_EQ("", split.failure);
    EXPECT_EQ(whole.result.out, split.result.out);
    EXPECT_EQ(whole.answers, split.answers);
    EXPECT_EQ(whole.fileReplies, split.fileReplies);
    if (HasFailure()) break;  // one split's report is enough
  }
}

// The stream refuses to write while unread input remains, so a server that
// sends everything at once gets no acknowledgement for what it sent ahead.
// Whatever the gateway makes of that, it ends by itself within its
// one-second time-out, and its output is the answer or a part of it
// followed by the 605 page.
TEST_F(MwcgiSplit, ServerSendingAheadGetsNoAcknowledgementsAndTheGatewayEnds) {
  const std::string relayed(kRelayed, sizeof(kRelayed) - 1);
  for (bool withEnd : {true, false}) {
    SCOPED_TRACE(withEnd ? "with the end message" : "without it");
    if (!withEnd) script_.pop_back();
    const Outcome ahead = Run({Delivery::kAhead, 0}, /*hold=*/true);
    EXPECT_FALSE(ahead.result.timedOut);
    EXPECT_EQ(0, ahead.result.signal);
    EXPECT_EQ("", ahead.result.err);
    EXPECT_LT(ahead.result.elapsedMs, 10000);
    EXPECT_TRUE(ahead.answers.empty());
    const std::string& out = ahead.result.out;
    if (ahead.result.exitStatus == 0) {
      EXPECT_TRUE(withEnd);
      EXPECT_EQ(relayed, out);
    } else {
      EXPECT_EQ(605 & 0xFF, ahead.result.exitStatus);
      const std::string page = ErrorOutput(605);
      ASSERT_GE(out.size(), page.size());
      const size_t cut = out.size() - page.size();
      EXPECT_EQ(page, out.substr(cut));
      EXPECT_EQ(relayed.substr(0, cut), out.substr(0, cut));
    }
  }
}

}  // namespace
