/*
 * Checks ParseOptions through Parse, which prepends the program name the way argv[0] arrives.
 * Accepted lines check the fields that were set, and refused ones check that the reason in *error
 * names the problem.
 */
#include "options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mwfcgi::win {
namespace {

// args is taken by value, so the inserted name never reaches the caller's list.
bool Parse(std::vector<const char*> args, Options* out, std::string* error) {
  args.insert(args.begin(), "mwfcgi.exe");
  return ParseOptions(static_cast<int>(args.size()), args.data(), out, error);
}

TEST(WinOptionsTest, AcceptedCommandLines) {
  Options o;
  std::string error;
  ASSERT_TRUE(Parse({}, &o, &error)) << error;
  EXPECT_FALSE(o.tcp);
  EXPECT_EQ(o.maxRequests, 0u);

  ASSERT_TRUE(Parse({"--listen", "127.0.0.1:9000", "--client=shop.exe",
                     "--max-requests", "5", "--allow", "any"},
                    &o, &error))
      << error;
  EXPECT_TRUE(o.tcp);
  EXPECT_EQ(o.host, "127.0.0.1");
  EXPECT_EQ(o.port, 9000);
  EXPECT_EQ(o.client, "shop.exe");
  EXPECT_EQ(o.maxRequests, 5u);
  EXPECT_TRUE(o.allowAny);

  // o still holds the previous line's values. allowAny turning false shows that ParseOptions
  // writes a fresh Options rather than adding to *out.
  ASSERT_TRUE(Parse({"--listen=10.0.0.1:65535"}, &o, &error)) << error;
  EXPECT_EQ(o.port, 65535);
  EXPECT_FALSE(o.allowAny);
}

TEST(WinOptionsTest, RefusedCommandLines) {
  struct Case {
    std::vector<const char*> args;
    const char* errorPart;
  };
  const std::string longName(256, 'a');
  // Each case fails on its own check. "90x" is not read whole, "0" and "65536" fall outside 1 to
  // 65535, and "--allow any" fails only after the loop, because --listen is missing.
  const Case cases[] = {
      {{"--workers", "4"}, "unknown option"},
      {{"--listen"}, "needs a value"},
      {{"--listen", "unix:/tmp/s"}, "HOST:PORT"},
      {{"--listen", ":9000"}, "HOST:PORT"},
      {{"--listen", "127.0.0.1:0"}, "HOST:PORT"},
      {{"--listen", "127.0.0.1:65536"}, "HOST:PORT"},
      {{"--listen", "127.0.0.1:90x"}, "HOST:PORT"},
      {{"--listen", "127.0.0.1:1", "--listen", "127.0.0.1:2"}, "twice"},
      {{"--client", ""}, "--client takes"},
      {{"--client", longName.c_str()}, "--client takes"},
      {{"--listen", "127.0.0.1:1", "--allow", "10.0.0.0/8"}, "\"any\" only"},
      {{"--allow", "any"}, "--allow is for --listen"},
      {{"--max-requests", "-1"}, "whole number"},
  };
  for (const Case& c : cases) {
    Options o;
    std::string error;
    EXPECT_FALSE(Parse(c.args, &o, &error)) << c.args[0];
    EXPECT_NE(error.find(c.errorPart), std::string::npos)
        << c.args[0] << ": " << error;
  }
}

}  // namespace
}  // namespace mwfcgi::win
