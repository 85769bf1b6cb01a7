/*
 * Tests Stanza's lookups, copying, attribute merging and replacement, and its serialization.
 * Attribute names match without regard to ASCII case, and lookups clear their output before
 * searching. WriteTo is checked to emit a header, a sorted copy of the attributes with CR, LF and
 * backslash escaped, and a blank line, and to refuse whole anything that would not read back.
 * BlockingOutput keeps a writer thread inside WriteTo holding the source's lock, and FailingOutput
 * checks that writing stops at the first refused byte.
 */
#include "config/stanza.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/config_fixture.h"
#include "wire/mw_data.h"

namespace {

using config_test::Attr;
using config_test::BlockingOutput;
using config_test::DumpStanza;
using config_test::MakeStanza;
using config_test::Section;

// A null storage gives an empty string.
std::string Written(const Stanza& stanza) {
  MwData bytes;
  BufferOutput out(bytes);
  EXPECT_TRUE(stanza.WriteTo(out));
  return std::string(bytes.storage() ? bytes.storage() : "",
                     bytes.storedLength());
}

TEST(Stanza, GetEmptiesTheOutputAndTellsPresenceApart) {
  Stanza s("client");
  s.Add("EMPTY", "");
  s.Add("port", "18155");
  s.Add("PORT", "9");

  // Starting from "old" shows Get clears out both for an empty value and on a miss, so only the
  // return value tells presence apart.
  MwText out("old");
  EXPECT_TRUE(s.Get("empty", out));
  EXPECT_EQ(0u, out.length());
  out.assign("old");
  EXPECT_FALSE(s.Get("missing", out));
  EXPECT_EQ(0u, out.length());
  // Get returns the first match in stored order: port=18155 was added before PORT=9.
  EXPECT_TRUE(s.Get("Port", out));
  EXPECT_STREQ("18155", out.cStr());

  EXPECT_EQ(2, s.Count("port"));
  EXPECT_TRUE(s.Has("PORT"));
  // No attribute here has an empty name, so the empty name matches nothing.
  EXPECT_FALSE(s.Has(""));
  EXPECT_TRUE(s.GetNth("port", 2, out));
  EXPECT_STREQ("9", out.cStr());
  // GetNth counts from 1, so 0 finds nothing, and 3 is one past the two matches.
  EXPECT_FALSE(s.GetNth("port", 0, out));
  EXPECT_EQ(0u, out.length());
  out.assign("old");
  EXPECT_FALSE(s.GetNth("port", 3, out));
  EXPECT_EQ(0u, out.length());
}

TEST(Stanza, GetAttributeLeavesTheOutputAloneWhenMissing) {
  Stanza s("client");
  s.Add("server", "a:b");
  // out starts with known contents so a miss can be seen to leave it whole.
  Attribute out("keep", "me");
  EXPECT_FALSE(s.GetAttribute("missing", out));
  EXPECT_STREQ("keep", out.Name().cStr());
  EXPECT_STREQ("me", out.Value().cStr());
  EXPECT_TRUE(s.GetAttribute("SERVER", out));
  EXPECT_STREQ("server", out.Name().cStr());
  // The copy keeps the stored name's case, not the case asked for; "a:b" gives two value parts.
  EXPECT_EQ(2u, out.ValuePartCount());
}

TEST(Stanza, PositionalAccessReachesEmptyNames) {
  Stanza s("x");
  // An empty name is reachable only by position, not by Get or Has.
  s.Add("", "anonymous");
  s.Add("b", "2");
  EXPECT_EQ(2, s.AttributeCount());
  MwText name("old"), value("old");
  EXPECT_TRUE(s.NameAt(0, name));
  EXPECT_EQ(0u, name.length());
  EXPECT_TRUE(s.ValueAt(0, value));
  EXPECT_STREQ("anonymous", value.cStr());
  EXPECT_TRUE(s.NameAt(1, name));
  EXPECT_STREQ("b", name.cStr());
  // Position 2 is past the end and -1 is before the start; both clear the output.
  EXPECT_FALSE(s.NameAt(2, name));
  EXPECT_EQ(0u, name.length());
  value.assign("old");
  EXPECT_FALSE(s.ValueAt(-1, value));
  EXPECT_EQ(0u, value.length());
}

TEST(Stanza, NameIsIgnoresAsciiCaseAndMatchesEmptyWithEmpty) {
  struct Case {
    const char* stanza;
    const char* asked;
    bool match;
  };
  // A null name compares like an empty one; only ASCII letters fold, so two different bytes above
  // 0x7F do not match.
  const Case kCases[] = {
      {"MyClient", "myclient", true},
      {"MyClient", "myclient2", false},
      {"MyClient", "My", false},
      {"", "", true},
      {"", nullptr, true},
      {"a", "", false},
      {"", "a", false},
      {"\xC4", "\xE4", false},
  };
  for (const Case& c : kCases) {
    // The trace prints null in place of a null pointer.
    SCOPED_TRACE(std::string(c.stanza) + " / " + (c.asked ? c.asked : "null"));
    EXPECT_EQ(c.match, Stanza(c.stanza).NameIs(MwText(c.asked)));
  }
}

TEST(Stanza, ConstructorsCopyTheAttributes) {
  AttributeList list;
  list.Add("a", "1");
  // The list is copied at construction, so b added afterwards is absent.
  Stanza fromList("s", list);
  list.Add("b", "2");
  EXPECT_EQ((Section{"s", {{"a", "1"}}}), DumpStanza(fromList));

  // The copy gets its own list, so c lands only in copy.
  Stanza copy(fromList);
  copy.Add("c", "3");
  EXPECT_EQ((Section{"s", {{"a", "1"}}}), DumpStanza(fromList));
  EXPECT_EQ((Section{"s", {{"a", "1"}, {"c", "3"}}}), DumpStanza(copy));
}

TEST(Stanza, MergeAndReplaceAttributesDifferOnTargetOnlyAttributes) {
  std::unique_ptr<Stanza> source(MakeStanza("s", {{"k", "mem"}, {"n", "1"}}));
  std::unique_ptr<Stanza> merged(
      MakeStanza("s", {{"only", "disk"}, {"K", "disk"}}));
  std::unique_ptr<Stanza> replaced(
      MakeStanza("s", {{"only", "disk"}, {"K", "disk"}}));
  // Merge keeps only, overwrites K's value with mem in place under the stored name K, and appends
  // n.
  EXPECT_TRUE(merged->MergeAttributes(*source));
  EXPECT_EQ((Section{"s", {{"only", "disk"}, {"K", "mem"}, {"n", "1"}}}),
            DumpStanza(*merged));
  // Replace drops only and takes the source's entries with their own case k; the source is
  // unchanged.
  EXPECT_TRUE(replaced->ReplaceAttributes(*source));
  EXPECT_EQ((Section{"s", {{"k", "mem"}, {"n", "1"}}}), DumpStanza(*replaced));
  EXPECT_EQ((Section{"s", {{"k", "mem"}, {"n", "1"}}}), DumpStanza(*source));
}

TEST(Stanza, ReplaceAttributesWithItselfKeepsThem) {
  std::unique_ptr<Stanza> s(MakeStanza("s", {{"a", "1"}, {"b", "2"}}));
  // The lock is re-entrant, so TryEnter on the already held lock succeeds, and list
  // self-assignment changes nothing.
  EXPECT_TRUE(s->ReplaceAttributes(*s));
  EXPECT_EQ((Section{"s", {{"a", "1"}, {"b", "2"}}}), DumpStanza(*s));
}

TEST(Stanza, ReplaceAttributesGivesUpAtOnceWhenTheSourceIsBusy) {
  std::unique_ptr<Stanza> source(MakeStanza("s", {{"new", "1"}}));
  std::unique_ptr<Stanza> target(MakeStanza("s", {{"old", "1"}}));
  BlockingOutput blocker;
  // The writer holds the source's lock until the blocker is released.
  std::thread holder([&] { EXPECT_TRUE(source->WriteTo(blocker)); });
  // Waiting for entered guarantees the writer already holds the source's lock before the replace
  // is tried.
  blocker.WaitEntered();
  // TryEnter fails at once instead of waiting, and target keeps old.
  EXPECT_FALSE(target->ReplaceAttributes(*source));
  EXPECT_EQ((Section{"s", {{"old", "1"}}}), DumpStanza(*target));
  blocker.Release();
  holder.join();
  // Once the writer has returned and released the lock, the same call succeeds.
  EXPECT_TRUE(target->ReplaceAttributes(*source));
  EXPECT_EQ((Section{"s", {{"new", "1"}}}), DumpStanza(*target));
}

TEST(Stanza, WriteToSortsACopyAndEscapes) {
  struct Case {
    const char* what;
    const char* name;
    std::vector<Attr> attrs;
    std::string want;
  };
  // In the second case the two empty names come first as " =3" and " =7", then _x, then A and a in
  // stored order, then b and B. In the fourth, "k\[\" writes its backslash before [ alone and its
  // final backslash escaped; in "\\[" only the second backslash stands before [, so the first is
  // escaped.
  const Case kCases[] = {
      {"no attributes", "empty", {}, "[empty]\r\n\r\n"},
      {"empty names first, stable case-insensitive order, _ before letters",
       "s",
       {{"b", "1"},
        {"A", "2"},
        {"", "3"},
        {"_x", "4"},
        {"B", "5"},
        {"a", "6"},
        {"", "7"}},
       "[s]\r\n =3\r\n =7\r\n_x=4\r\nA=2\r\na=6\r\nb=1\r\nB=5\r\n\r\n"},
      {"CR, LF and backslash escaped everywhere; = ; [ ] as they are",
       "a\r\n\\[;=",
       {{"k", "v\r\n\\;=[]"}},
       "[a\\r\\n\\\\[;=]\r\nk=v\\r\\n\\\\;=[]\r\n\r\n"},
      {"a backslash before [ in an attribute name goes out alone",
       "s",
       {{"k\\[\\", "1"}, {"\\\\[", "2"}},
       "[s]\r\n\\\\\\[=2\r\nk\\[\\\\=1\r\n\r\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Stanza> s(MakeStanza(c.name, c.attrs));
    // Written also expects WriteTo to succeed for every case here.
    EXPECT_EQ(c.want, Written(*s));
    // Writing leaves the stored order alone.
    EXPECT_EQ((Section{c.name, c.attrs}), DumpStanza(*s));
  }
}

// Names and values that the reader would not give back are refused whole:
// the file would otherwise stop parsing for every client.
TEST(Stanza, WriteToRefusesWhatWouldNotReadBack) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<Attr> attrs;
  };
  // Each case holds one offending byte; "[x" is refused because no backslash precedes its [. The
  // 0x1A literal is split so the following b is not read as another hex digit.
  const Case kCases[] = {
      {"] in a stanza name", "shop]", {}},
      {"0x1A in a stanza name", "a\x1A", {}},
      {"; in an attribute name", "s", {{"a;b", ""}}},
      {"= in an attribute name", "s", {{"a=b", ""}}},
      {"[ in an attribute name", "s", {{"shop[1]", ""}}},
      {"[ starting an attribute name", "s", {{"[x", ""}}},
      {"0x1A in a value",
       "s",
       {{"k",
         "a\x1A"
         "b"}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<Stanza> s(MakeStanza(c.name, c.attrs));
    MwData bytes;
    BufferOutput out(bytes);
    // Refusal comes before the header, so the buffer stays empty.
    EXPECT_FALSE(s->WriteTo(out));
    EXPECT_EQ(0u, bytes.storedLength());
  }
}

TEST(Stanza, WriteOrderIsStableForManyEqualNames) {
  // Enough equal keys that an unstable sort would reorder them.
  std::vector<Attr> attrs;
  std::string want = "[s]\r\n";
  // Odd i gives K and even gives k; all 40 compare equal, so the expected output is plain
  // insertion order.
  for (int i = 0; i < 40; ++i) {
    attrs.push_back({i % 2 ? "K" : "k", std::to_string(i)});
    want += attrs.back().name + "=" + attrs.back().value + "\r\n";
  }
  // z is stored first but must come out last, so the sort really runs over the equal keys.
  attrs.insert(attrs.begin(), {"z", "last"});
  want += "z=last\r\n\r\n";
  std::unique_ptr<Stanza> s(MakeStanza("s", attrs));
  EXPECT_EQ(want, Written(*s));
}

// Accepts a number of bytes, then refuses every one.
class FailingOutput : public ConfigOutput {
 public:
  explicit FailingOutput(int accepted) : left(accepted) {}
  // Refused calls are counted too, so a test can see WriteTo made no call after the first refusal.
  bool PutByte(char c) override {
    ++calls;
    if (left == 0) return false;
    --left;
    bytes += c;
    return true;
  }
  int left;
  int calls = 0;
  std::string bytes;
};

TEST(Stanza, WriteToStopsAtTheFirstRefusedByte) {
  std::unique_ptr<Stanza> s(MakeStanza("s", {{"a", "1"}, {"b", "2"}}));
  const std::string whole = "[s]\r\na=1\r\nb=2\r\n\r\n";
  // The output takes exactly accepted bytes, then refuses one. With accepted 6 it holds
  // "[s]\r\na", refuses the "=", and calls is 7.
  for (int accepted = 0; accepted < static_cast<int>(whole.size());
       ++accepted) {
    SCOPED_TRACE(accepted);
    FailingOutput out(accepted);
    EXPECT_FALSE(s->WriteTo(out));
    EXPECT_EQ(accepted + 1, out.calls);
    EXPECT_EQ(whole.substr(0, accepted), out.bytes);
  }
  // With exactly the whole length, the final line end is the last accepted byte and WriteTo
  // returns true.
  FailingOutput enough(static_cast<int>(whole.size()));
  EXPECT_TRUE(s->WriteTo(enough));
  EXPECT_EQ(whole, enough.bytes);
}

}  // namespace
