/*
 * Checks the exact text FailureLine produces for ordinary, empty, null and escaping inputs. It
 * also checks that oversized inputs are cut to each part's share, with the whole line staying
 * within kFailureLineLimit, and that LogRequestFailure sends one error notice containing that
 * line. Attempts builds a ServerAttempts from (server, cause) pairs. QuotedPart extracts one
 * quoted value with its escapes intact, so the lengths are measured on the text as written.
 */
#include "gateway/failure_log.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "client/mwsp_client.h"
#include "gtest/gtest.h"
#include "log/event_log.h"

namespace {

// Pairs are added in order, and an empty cause stands for a connection that succeeded.
ServerAttempts Attempts(
    const std::vector<std::pair<std::string, std::string>>& list) {
  ServerAttempts attempts;
  for (const auto& [server, cause] : list) {
    attempts.add(server.c_str(), cause.c_str());
  }
  return attempts;
}

TEST(FailureLine, NamesClientCodeDetailAndServersTried) {
  const ServerAttempts twoRefused =
      Attempts({{"10.0.0.1,18155", "Connection refused"},
                {"srv2,10.0.0.2", "1 comma: ..."}});
  const ServerAttempts connected =
      Attempts({{"10.0.0.1,18155", "timed out"}, {"10.0.0.2,18155", ""}});
  // With a total of 0, FailureLine writes no tried part.
  const ServerAttempts none;
  struct Case {
    const char* client;
    int32_t code;
    const char* detail;
    const ServerAttempts* tried;
    std::string want;
  };
  const Case kCases[] = {
      {"", 601, "No client name defined", nullptr,
       "request failed: client=\"\" code=601 detail=\"No client name "
       "defined\""},
      {"shop", 602,
       "Tried connecting to MarbleWick Server for client shop on "
       "srv2,10.0.0.2",
       &twoRefused,
       "request failed: client=\"shop\" code=602 detail=\"Tried connecting to "
       "MarbleWick Server for client shop on srv2,10.0.0.2\" tried=\"10.0.0.1,"
       "18155 (Connection refused); srv2,10.0.0.2 (1 comma: ...)\""},
      {"shop", 605, "", &connected,
       "request failed: client=\"shop\" code=605 detail=\"\" tried=\"10.0.0.1,"
       "18155 (timed out); 10.0.0.2,18155 (connected)\""},
      {"shop", 603, nullptr, &none,
       "request failed: client=\"shop\" code=603 detail=\"\""},
      {nullptr, 610, "", nullptr,
       "request failed: client=\"\" code=610 detail=\"\""},
      // A name or value cannot end the line or the quotes early.
      {"a\"b\\c", 604, "x\r\ny\x7F\tz", nullptr,
       "request failed: client=\"a\\\"b\\\\c\" code=604 "
       "detail=\"x\\x0D\\x0Ay\\x7F\\x09z\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, FailureLine(c.client, c.code, c.detail, c.tried));
  }
}

// The part between `name="` and the next unescaped quote.
std::string QuotedPart(const std::string& line, const std::string& name) {
  const size_t start = line.find(name + "=\"");
  if (start == std::string::npos) return "<missing>";
  std::string part;
  // Scanning begins after the name, the '=' and the opening quote.
  for (size_t i = start + name.size() + 2; i < line.size(); ++i) {
    // A backslash is copied together with the byte after it, so an escaped quote cannot end the
    // part.
    if (line[i] == '\\') {
      part += line.substr(i, 2);
      ++i;
    } else if (line[i] == '"') {
      return part;
    } else {
      part += line[i];
    }
  }
  // This is returned when no closing quote is found.
  return "<unterminated>";
}

TEST(FailureLine, NothingPushesTheLinePastItsLimit) {
  // The 300-byte name exceeds its 64-byte share.
  const std::string longName(300, 'n');
  // A quote escapes to 2 bytes and a newline to 4, so both details far exceed 400 bytes once
  // escaped.
  const std::string quotes(3000, '"');
  const std::string controls(3000, '\n');
  ServerAttempts many;
  // Each \x01 escapes to 4 bytes: the 800 escaped bytes are cut to 96, plus "...", giving 99. Each
  // 500-byte cause is cut to 77 plus "...", giving 80.
  const std::string longServer(200, '\x01');
  for (int i = 0; i < 40; ++i) {
    many.add(longServer.c_str(), std::string(500, 'c').c_str());
  }
  for (const std::string* detail : {&quotes, &controls}) {
    const std::string line =
        FailureLine(longName.c_str(), 602, detail->c_str(), &many);
    SCOPED_TRACE(line);
    EXPECT_LE(line.size(), kFailureLineLimit);
    EXPECT_NE(std::string::npos, line.find(" code=602 "));

    const std::string client = QuotedPart(line, "client");
    EXPECT_LE(client.size(), kFailureClientLimit);
    // The name contains no escapes, so it is cut to 61 'n' bytes plus "...".
    EXPECT_EQ(longName.substr(0, kFailureClientLimit - 3) + "...", client);

    // The detail is cut between whole escapes and says so.
    const std::string cut = QuotedPart(line, "detail");
    EXPECT_LE(cut.size(), kFailureDetailLimit);
    // The cut falls at the last whole escape ending at or before byte 397, which is byte 396 for
    // both escape lengths, so the part is 399 bytes long.
    EXPECT_GT(cut.size(), kFailureDetailLimit - 8);
    ASSERT_GE(cut.size(), 3u);
    EXPECT_EQ("...", cut.substr(cut.size() - 3));
    const std::string escape = *detail == quotes ? "\\\"" : "\\x0A";
    // The part before "..." has a length that is a multiple of the escape length, so no escape is
    // split.
    EXPECT_EQ(0u, (cut.size() - 3) % escape.size());
    EXPECT_EQ(0u, cut.substr(0, cut.size() - 3).find(escape));

    // Whole entries only, and a count of those left out.
    const std::string servers = QuotedPart(line, "tried");
    EXPECT_LE(servers.size(), kFailureServersLimit);
    const size_t more = servers.rfind("; and ");
    ASSERT_NE(std::string::npos, more) << servers;
    // Each shown entry contains exactly one '(': escaped servers and 'c' causes add none. The
    // first piece is 99 + 2 + 80 + 1 = 182 bytes, and adding the second (184 more) plus 21 bytes
    // of room for the count exceeds 320, so shown is 1.
    const size_t shown =
        static_cast<size_t>(std::count(servers.begin(), servers.end(), '('));
    EXPECT_GE(shown, 1u);
    // With one entry shown, the list ends with "; and 39 more".
    EXPECT_EQ("; and " + std::to_string(40 - shown) + " more",
              servers.substr(more));
  }
}

struct Captured {
  std::vector<std::string> texts;
  std::vector<uint16_t> types;
};

// A notice sink that stores each notice's text and event type in the Captured object passed as
// context.
void Collect(const LogNotice& notice, void* context) {
  auto* captured = static_cast<Captured*>(context);
  captured->texts.push_back(notice.text);
  captured->types.push_back(notice.eventType);
}

TEST(LogRequestFailure, SendsOneErrorEntryToTheSystemLog) {
  Captured captured;
  SetLogNoticeSink(&Collect, &captured);
  const ServerAttempts tried = Attempts({{"10.0.0.1,1", "timed out"}});
  LogRequestFailure("shop", 602, "Tried connecting", &tried);
  // The sink is removed before any assertion, so a failing ASSERT cannot leave it pointing at this
  // stack object.
  SetLogNoticeSink(nullptr, nullptr);
  ASSERT_EQ(1u, captured.texts.size());
  // An error entry is expected to carry event type 1.
  EXPECT_EQ(1, captured.types[0]) << "error";
  const std::string text = captured.texts[0];
  const std::string line = FailureLine("shop", 602, "Tried connecting", &tried);
  // The notice may begin with text the log adds, so only its tail is compared: the line followed
  // by a newline.
  EXPECT_EQ(line + "\n", text.substr(text.size() - line.size() - 1));
}

}  // namespace
