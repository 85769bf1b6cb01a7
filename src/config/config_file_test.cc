#include "config/config_file.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/config_platform.h"
#include "gtest/gtest.h"
#include "testing/config_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace {

using config_test::AddContent;
using config_test::Attr;
using config_test::ChildProcess;
using config_test::ChildTask;
using config_test::ConfigFileTest;
using config_test::Content;
using config_test::Describe;
using config_test::Dump;
using config_test::JournalOf;
using config_test::JournalOver;
using config_test::LogCapture;
using config_test::MakeStanza;
using config_test::OpenMessage;
using config_test::ReadBytes;
using config_test::RepeatedContent;
using config_test::Section;

// ---- Reading -----------------------------------------------------------

struct ReadCase {
  const char* what;
  std::string text;
  bool ok;
  Content want;
  uint32_t stoppedLine = 0;  // where a refused file breaks the syntax
};

TEST_F(ConfigFileTest, ReadsTheFileSyntax) {
  const ReadCase kCases[] = {
      {"CR LF lines",
       "[a]\r\nk=v\r\n\r\n[b]\r\nx=1\r\n",
       true,
       {{"a", {{"k", "v"}}}, {"b", {{"x", "1"}}}}},
      {"LF lines",
       "[a]\nk=v\n\n[b]\nx=1\n",
       true,
       {{"a", {{"k", "v"}}}, {"b", {{"x", "1"}}}}},
      {"blanks around =",
       "[a]\r\n \t k  =  v  \r\n",
       true,
       {{"a", {{"k  ", "  v  "}}}}},
      {"; = [ ] in values",
       "[a]\r\nk=;x=[y] ;z\r\n",
       true,
       {{"a", {{"k", ";x=[y] ;z"}}}}},
      {"escapes",
       "[a\\r\\n\\\\b]\r\nn\\\\x=v\\r\\n\\\\\r\n",
       true,
       {{"a\r\n\\b", {{"n\\x", "v\r\n\\"}}}}},
      {"backslash before a value's end is kept",
       "[a]\r\nk=abc\\\r\nm=x\\",
       true,
       {{"a", {{"k", "abc\\"}, {"m", "x\\"}}}}},
      {"backslash before another byte keeps both",
       "[a]\r\nk=a\\tb\\[\r\n",
       true,
       {{"a", {{"k", "a\\tb\\["}}}}},
      {"backslash before = in a name",
       "[a]\r\nk\\=v\r\n",
       true,
       {{"a", {{"k\\", "v"}}}}},
      {"backslash before ] in a header", "[a\\]\r\n", true, {{"a\\", {}}}},
      {"empty lines and comments only", "\r\n; c\r\n  ;d\n\r\n;e", true, {}},
      {"header as last line without line end",
       "[a]\r\nk=v\r\n\r\n[b]",
       false,
       {{"a", {{"k", "v"}}}},
       4},
      {"header as last line with line end", "[a]\r\n", true, {{"a", {}}}},
      {"header with trailing blanks", "[a]  \r\nk=v\r\n", false, {}, 1},
      {"header with blanks and a comment",
       "[a]  ; c\r\nk=v\r\n",
       true,
       {{"a", {{"k", "v"}}}}},
      {"line of blanks in a stanza", "[a]\r\nk=v\r\n  \r\n", false, {}, 3},
      {"line of blanks between stanzas",
       "[a]\r\n\r\n \t\r\n[b]\r\n",
       false,
       {{"a", {}}},
       3},
      {"header right after an attribute line",
       "[a]\r\nk=v\r\n\r\n[b]\r\nx=1\r\n[c]\r\ny=2\r\n",
       false,
       {{"a", {{"k", "v"}}}},
       6},
      {"attribute line before the first header",
       "k=v\r\n[a]\r\n",
       false,
       {},
       1},
      {"attribute line after a stanza ended",
       "[a]\r\nk=v\r\n; end\r\nx=1\r\n",
       false,
       {{"a", {{"k", "v"}}}},
       4},
      {"line starting with =", "[a]\r\n=v\r\n", false, {}, 2},
      {"attribute line without =", "[a]\r\nk\r\n", false, {}, 2},
      {"LF lines count like CR LF lines",
       "; c\n\n[a]\nk=v\nwrong\n",
       false,
       {},
       5},
      {"a header spanning lines counts them",
       "[a\r\nb]\r\nk\r\n",
       false,
       {},
       3},
      {"blanks before = give an empty name",
       "[a]\r\n  =v\r\n",
       true,
       {{"a", {{"", "v"}}}}},
      {"attribute line cut by the end of the file",
       "[a]\r\nk=v\r\nhalf",
       true,
       {{"a", {{"k", "v"}}}}},
      {"value at the end without line end",
       "[a]\r\nk=",
       true,
       {{"a", {{"k", ""}}}}},
      {"0x1A ends the file",
       "[a]\r\nk=v\x1A\r\n[b]\r\n",
       true,
       {{"a", {{"k", "v"}}}}},
      {"a lone CR is an ordinary byte",
       "[a\rb]\r\nk=v\rw\r\n",
       true,
       {{"a\rb", {{"k", "v\rw"}}}}},
      {"a header name may span lines", "[a\r\nb]\r\n", true, {{"a\nb", {}}}},
      {"duplicates are all kept",
       "[a]\r\nk=1\r\nK=2\r\n\r\n[A]\r\n",
       true,
       {{"a", {{"k", "1"}, {"K", "2"}}}, {"A", {}}}},
      {"comment ends a stanza",
       "[a]\r\nk=v\r\n;c\r\n[b]\r\n",
       true,
       {{"a", {{"k", "v"}}}, {"b", {}}}},
      {"a ] in a stanza name does not read back", "[a]b]\r\n", false, {}, 1},
      {"bytes above 127 are ordinary",
       "[\xE4\xFF]\r\n\xC4=\xE9\r\n",
       true,
       {{"\xE4\xFF", {{"\xC4", "\xE9"}}}}},
  };
  for (const ReadCase& c : kCases) {
    SCOPED_TRACE(c.what);
    auto file = FileWith(c.text);
    file->AddStanza(MakeStanza("held before", {}), false);
    EXPECT_EQ(c.ok, file->Read());
    EXPECT_EQ(c.stoppedLine, file->StoppedLine());
    Content got = Dump(*file);
    EXPECT_EQ(c.want, got) << Describe(got);
  }
  EXPECT_TRUE(log.texts.empty()) << "syntax errors log nothing";
}

TEST_F(ConfigFileTest, StoppedLineBelongsToTheLastRead) {
  auto file = FileWith("[a]\r\nk=v\r\n[b]\r\n");
  EXPECT_FALSE(file->Read());
  EXPECT_EQ(3u, file->StoppedLine());
  writeTestFile(PathOf("t.ini"), "[a]\r\nk=v\r\n");
  EXPECT_TRUE(file->Read());
  EXPECT_EQ(0u, file->StoppedLine());

  writeTestFile(PathOf("t.ini"), "[a]\r\nk\r\n");
  EXPECT_FALSE(file->Read());
  EXPECT_EQ(2u, file->StoppedLine());
  // A file refused before its syntax is read has no such line.
  ASSERT_EQ(0, std::remove(PathOf("t.ini").c_str()));
  EXPECT_FALSE(file->Read());
  EXPECT_EQ(0u, file->StoppedLine());
}

TEST_F(ConfigFileTest, LongValuesKeepTheirFirst4095Bytes) {
  const std::string big(5000, 'x');
  auto file = FileWith("[a]\r\nk=" + big + "\r\nm=2\r\n");
  ASSERT_TRUE(file->Read());
  EXPECT_EQ((Content{{"a", {{"k", big.substr(0, 4095)}, {"m", "2"}}}}),
            Dump(*file));

  // A backslash pair that is kept whole stores two bytes past the limit.
  auto pair =
      FileWith("[a]\r\nk=" + std::string(4094, 'y') + "\\t" + "zz\r\nm=3\r\n");
  ASSERT_TRUE(pair->Read());
  EXPECT_EQ(
      (Content{{"a", {{"k", std::string(4094, 'y') + "\\t"}, {"m", "3"}}}}),
      Dump(*pair));

  // A line end that comes just at the limit is not skipped twice.
  auto exact = FileWith("[a]\r\nk=" + std::string(4095, 'w') + "\r\nm=4\r\n");
  ASSERT_TRUE(exact->Read());
  EXPECT_EQ((Content{{"a", {{"k", std::string(4095, 'w')}, {"m", "4"}}}}),
            Dump(*exact));
}

TEST_F(ConfigFileTest, NamesOf255BytesOrMoreReadAsEmpty) {
  for (size_t n : {254u, 255u, 300u}) {
    SCOPED_TRACE(n);
    const std::string name(n, 'n');
    const std::string kept = n < 255 ? name : "";
    auto file = FileWith("[" + name + "]\r\n" + name + "=v\r\n");
    ASSERT_TRUE(file->Read());
    EXPECT_EQ((Content{{kept, {{kept, "v"}}}}), Dump(*file));
  }
  // The limit counts bytes after unescaping.
  std::string escaped;
  for (int i = 0; i < 254; ++i) escaped += "\\n";
  auto file = FileWith("[" + escaped + "]\r\n");
  ASSERT_TRUE(file->Read());
  EXPECT_EQ((Content{{std::string(254, '\n'), {}}}), Dump(*file));
}

TEST_F(ConfigFileTest, SizeLimitsCountBytesOnDisk) {
  // "[a]\r\n" and a comment filling the rest.
  const std::string head = "[a]\r\n;";
  const std::string largest =
      head + std::string(131072 - head.size() - 2, 'c') + "\r\n";
  ASSERT_EQ(131072u, largest.size());
  auto file = FileWith(largest);
  EXPECT_TRUE(file->Read());
  EXPECT_EQ((Content{{"a", {}}}), Dump(*file));
  EXPECT_TRUE(log.texts.empty());

  auto tooLarge = FileWith(largest + "\n", "large.ini");
  tooLarge->AddStanza(MakeStanza("held", {{"k", "v"}}), false);
  EXPECT_FALSE(tooLarge->Read());
  log.ExpectOnly("Invalid size (131073) of the file " + PathOf("large.ini"));
  EXPECT_EQ((Content{{"held", {{"k", "v"}}}}), Dump(*tooLarge));

  log.Clear();
  auto empty = FileWith("", "empty.ini");
  EXPECT_FALSE(empty->Read());
  log.ExpectOnly("Invalid size (0) of the file " + PathOf("empty.ini"));
}

// Each stanza and attribute keeps the line its header or name began on, as
// the lexer counts lines: LF and CR LF alike, and the line ends inside a
// header. A copy keeps them; what was not read from a file has none.
TEST_F(ConfigFileTest, ReadKeepsTheLinesItReadFrom) {
  auto file = FileWith(
      "; comment\n\n[a]\nk=v\n  n = w \n\n[b\r\nc]\r\n;x\r\n[d]\r\nq=1");
  ASSERT_TRUE(file->Read());
  struct Want {
    std::string name;
    uint32_t line;
    std::vector<std::pair<std::string, uint32_t>> attributes;
  };
  const Want kWant[] = {
      {"a", 3, {{"k", 4}, {"n ", 5}}}, {"b\nc", 7, {}}, {"d", 10, {{"q", 11}}}};
  for (int i = 0; i < 3; ++i) {
    const Want& want = kWant[i];
    SCOPED_TRACE(want.name);
    const Stanza* stanza = file->StanzaAt(i);
    ASSERT_NE(nullptr, stanza);
    EXPECT_EQ(want.name, stanza->Name().cStr());
    EXPECT_EQ(want.line, stanza->Line());
    ASSERT_EQ(want.attributes.size(),
              static_cast<size_t>(stanza->AttributeCount()));
    for (size_t j = 0; j < want.attributes.size(); ++j) {
      MwText name;
      ASSERT_TRUE(stanza->NameAt(static_cast<int>(j), name));
      EXPECT_EQ(want.attributes[j].first, name.cStr());
      EXPECT_EQ(want.attributes[j].second, stanza->LineAt(static_cast<int>(j)));
    }
  }
  EXPECT_EQ(nullptr, file->StanzaAt(3));

  const Stanza copy(*file->StanzaAt(0));
  EXPECT_EQ(3u, copy.Line());
  EXPECT_EQ(5u, copy.LineAt(1));
  EXPECT_EQ(0u, copy.LineAt(2));
  Stanza made("m");
  made.Add("k", "v");
  EXPECT_EQ(0u, made.Line());
  EXPECT_EQ(0u, made.LineAt(0));
}

// ReadQuietly gives the reason of a failure and logs nothing; Read logs the
// reason's message and nothing else, so that a caller showing the reason
// shows what the gateway logs.
TEST_F(ConfigFileTest, ReadQuietlyGivesTheReasonThatReadLogs) {
  const std::string path = PathOf("t.ini");
  struct Case {
    const char* what;
    const char* bytes;  // null: no file
    ConfigReadCode code;
    uint32_t line;
    std::string message;
  };
  const Case kCases[] = {
      {"read", "[a]\r\nk=v\r\n", ConfigReadCode::kOk, 0, ""},
      {"missing", nullptr, ConfigReadCode::kOpen, 0, OpenMessage(path, ENOENT)},
      {"empty", "", ConfigReadCode::kSize, 0,
       "Invalid size (0) of the file " + path},
      {"syntax", "[a]\r\nk=v\r\nk\r\n", ConfigReadCode::kSyntax, 3, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::remove(path.c_str());
    if (c.bytes != nullptr) writeTestFile(path, c.bytes);
    ConfigFile file(path.c_str(), "Index");
    log.Clear();
    const ConfigReadResult result = file.ReadQuietly();
    EXPECT_EQ(static_cast<int>(c.code), static_cast<int>(result.code));
    EXPECT_EQ(c.code == ConfigReadCode::kOk, result.Ok());
    EXPECT_EQ(c.line, result.line);
    EXPECT_EQ(c.message, result.message);
    EXPECT_FALSE(result.fromJournal);
    EXPECT_TRUE(log.texts.empty()) << log.texts[0];

    EXPECT_EQ(result.Ok(), file.Read());
    if (c.message.empty()) {
      EXPECT_TRUE(log.texts.empty()) << log.texts[0];
    } else {
      log.ExpectOnly(c.message);
    }
  }
}

// A journal that stands for the file gives its content's lines, and says so.
TEST_F(ConfigFileTest, StandingJournalGivesItsOwnLines) {
  auto file = FileWith("[a]\r\nk=v\r\n");
  writeTestFile(PathOf("t.ini.journal"),
                JournalOf("; saved\r\n\r\n[a]\r\nk=w\r\n"));
  const ConfigReadResult result = file->ReadQuietly();
  ASSERT_TRUE(result.Ok());
  EXPECT_TRUE(result.fromJournal);
  EXPECT_EQ((Content{{"a", {{"k", "w"}}}}), Dump(*file));
  EXPECT_EQ(3u, file->StanzaAt(0)->Line());
  EXPECT_EQ(4u, file->StanzaAt(0)->LineAt(0));
}

TEST_F(ConfigFileTest, ReadErrorsAreNotTheEndOfTheFile) {
  // A directory opens for reading on Linux, and every read of it fails.
  ConfigFile file(dir.file("").c_str(), "Index");
  EXPECT_FALSE(file.Read());
  EXPECT_EQ(0, file.LoadedStamp());
}

TEST_F(ConfigFileTest, MissingFileFailsReadWithTheOpenMessage) {
  ConfigFile file(PathOf("missing.ini").c_str(), "Index");
  file.AddStanza(MakeStanza("held", {}), false);
  EXPECT_FALSE(file.Read());
  log.ExpectOnly(OpenMessage(PathOf("missing.ini"), ENOENT));
  EXPECT_EQ((Content{{"held", {}}}), Dump(file));
}

TEST_F(ConfigFileTest, NoPathFailsEveryFileOperationAtTheOpenStep) {
  ConfigFile file(nullptr, "Index");
  EXPECT_EQ(0u, file.Path().length());
  EXPECT_FALSE(file.Read());
  log.ExpectOnly(OpenMessage("", ENOENT));
  log.Clear();
  EXPECT_FALSE(file.Write(false));
  log.ExpectOnly(OpenMessage("", ENOENT));
  log.Clear();
  EXPECT_EQ(0, file.FileStamp());
  log.ExpectOnly(OpenMessage("", ENOENT));
  // Without a path the index name stays empty too: the index stanza that
  // EnsureIndexStanza adds is the one named "".
  EXPECT_TRUE(file.EnsureIndexStanza());
  EXPECT_NE(nullptr, file.FindStanza(MwText("")));
}

TEST_F(ConfigFileTest, StampsFollowTheFileOnDisk) {
  auto file = FileWith("[a]\r\n");
  EXPECT_EQ(0, file->LoadedStamp());
  setModificationTime(PathOf("t.ini"), 1000000000);
  ASSERT_TRUE(file->Read());
  EXPECT_EQ(1000000000, file->LoadedStamp());
  EXPECT_EQ(file->LoadedStamp(), file->FileStamp());

  setModificationTime(PathOf("t.ini"), 1000000500);
  EXPECT_EQ(1000000500, file->FileStamp());
  EXPECT_EQ(1000000000, file->LoadedStamp());

  // A failed Read keeps the stamp of the last good one.
  writeTestFile(PathOf("t.ini"), "bad\r\n");
  EXPECT_FALSE(file->Read());
  EXPECT_EQ(1000000000, file->LoadedStamp());

  ASSERT_EQ(0, std::remove(PathOf("t.ini").c_str()));
  EXPECT_EQ(0, file->FileStamp());
  log.ExpectOnly(OpenMessage(PathOf("t.ini"), ENOENT));
}

// ---- Writing -----------------------------------------------------------

TEST_F(ConfigFileTest, WriteEmitsTheWriterFormByteForByte) {
  ConfigFile file(PathOf("w.ini").c_str(), "Index");
  file.AddStanza(MakeStanza("Index", {{"b", ""}, {"a", ""}}), false);
  file.AddStanza(MakeStanza("b", {{"z", "1"},
                                  {"", "anon"},
                                  {"Y", "a\\b"},
                                  {"_u", "x\r\ny"},
                                  {"y", "2"}}),
                 false);
  file.AddStanza(MakeStanza("empty", {}), false);
  file.AddStanza(MakeStanza("b", {{"k", "second"}}), false);
  ASSERT_TRUE(file.Write(false));
  EXPECT_EQ(
      "[Index]\r\na=\r\nb=\r\n\r\n"
      "[b]\r\n =anon\r\n_u=x\\r\\ny\r\nY=a\\\\b\r\ny=2\r\nz=1\r\n\r\n"
      "[empty]\r\n\r\n"
      "[b]\r\nk=second\r\n\r\n",
      ReadBytes(PathOf("w.ini")));
  // The stanzas in memory keep their order.
  EXPECT_EQ((Section{"b",
                     {{"z", "1"},
                      {"", "anon"},
                      {"Y", "a\\b"},
                      {"_u", "x\r\ny"},
                      {"y", "2"}}}),
            Dump(file)[1]);
  EXPECT_TRUE(log.texts.empty());

  // Reading it back gives both stanzas named b; FindStanza takes the first.
  ConfigFile again(PathOf("w.ini").c_str(), "Index");
  ASSERT_TRUE(again.Read());
  ASSERT_EQ(4u, Dump(again).size());
  Stanza* b = again.FindStanza(MwText("B"));
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(5, b->AttributeCount());
}

TEST_F(ConfigFileTest, EscapesRoundTrip) {
  const Content kContent = {
      {"name \\ with\r\nbreaks\\",
       {{"\\[x\\\\[", "bracket"},
        {"k\\\r\n", "\\\r\n\\\\ \\r ; = [ ] \r\r\n\n\\"},
        {"plain", ""}}},
      {"", {{"", "empty names"}}},
  };
  ConfigFile file(PathOf("r.ini").c_str(), "Index");
  AddContent(file, kContent);
  ASSERT_TRUE(file.Write(false));
  ConfigFile again(PathOf("r.ini").c_str(), "Index");
  ASSERT_TRUE(again.Read());
  EXPECT_EQ(kContent, Dump(again)) << Describe(Dump(again));
}

TEST_F(ConfigFileTest, WriteReplacesTheWholeFile) {
  auto file = FileWith(std::string(1000, ';') + "\r\n");
  file->AddStanza(MakeStanza("a", {{"k", "v"}}), false);
  ASSERT_TRUE(file->Write(false));
  EXPECT_EQ("[a]\r\nk=v\r\n\r\n", ReadBytes(PathOf("t.ini")));

  // Nothing to write leaves an empty file, which Read then refuses.
  ConfigFile none(PathOf("t.ini").c_str(), "Index");
  ASSERT_TRUE(none.Write(false));
  EXPECT_EQ("", ReadBytes(PathOf("t.ini")));
  EXPECT_FALSE(none.Read());
  log.ExpectOnly("Invalid size (0) of the file " + PathOf("t.ini"));
}

TEST_F(ConfigFileTest, WriteCreatesAMissingFile) {
  ConfigFile file(PathOf("new.ini").c_str(), "Index");
  file.AddStanza(MakeStanza("a", {}), false);
  ASSERT_TRUE(file.Write(false));
  EXPECT_EQ("[a]\r\n\r\n", ReadBytes(PathOf("new.ini")));
}

TEST_F(ConfigFileTest, WriteToAFileThatCannotBeOpenedIsLogged) {
  ConfigFile nowhere(PathOf("no/such/dir.ini").c_str(), "Index");
  EXPECT_FALSE(nowhere.Write(false));
  log.ExpectOnly(OpenMessage(PathOf("no/such/dir.ini"), ENOENT));
}

// Web servers kill CGI programs that run too long, at any point. A writer
// killed in the middle of its writes must leave a file that reads as the
// old content or the new one: a cut file would stop every later request.
TEST_F(ConfigFileTest, WriterKilledAtAnyPointLeavesAWholeFile) {
  // What the child process writes in turn.
  const Content kLong = RepeatedContent(60, 'a');
  const Content kShort = RepeatedContent(25, 'b');
  const std::string path = PathOf("k.ini");
  {
    ConfigFile first(path.c_str(), "Index");
    AddContent(first, kLong);
    ASSERT_TRUE(first.Write(false));
  }

  unsigned seed = 12345;
  for (int round = 0; round < 25; ++round) {
    const std::string writing = PathOf("writing" + std::to_string(round));
    ChildProcess writer(ChildTask::kWriteForever, path, "Index", "", writing);
    ASSERT_TRUE(writer.Started());
    ASSERT_TRUE(WaitUntil([&] { return config_test::Exists(writing); }));
    seed = seed * 1103515245u + 12345u;
    std::this_thread::sleep_for(
        std::chrono::microseconds(1000 + (seed >> 8) % 30000));
    writer.Kill();

    ConfigFile after(path.c_str(), "Index");
    ASSERT_TRUE(after.Read()) << "round " << round;
    const Content got = Dump(after);
    ASSERT_TRUE(got == kLong || got == kShort)
        << "round " << round << ": " << got.size() << " stanzas";
  }
  EXPECT_TRUE(log.texts.empty());
}

struct JournalCase {
  const char* what;
  std::string journal;
  bool taken;  // read instead of the file
};

TEST_F(ConfigFileTest, OnlyACompleteJournalStandsForTheFile) {
  const std::string kNew = "[new]\r\nk=1\r\n\r\n";
  const std::string kComplete = JournalOf(kNew);
  std::string wrongLength =
      kNew + std::string(8, '\0') + std::string(ConfigFile::kJournalMagic, 8);
  wrongLength[kNew.size()] = static_cast<char>(kNew.size() - 1);
  std::string wrongMagic = kComplete;
  wrongMagic.back() ^= 1;
  const JournalCase kCases[] = {
      {"complete", kComplete, true},
      {"content only", kNew, false},
      {"trailer cut", kComplete.substr(0, kComplete.size() - 1), false},
      {"cut in the content", kComplete.substr(0, 5), false},
      {"empty", "", false},
      {"wrong magic", wrongMagic, false},
      {"length not the content's", wrongLength, false},
      {"content above the size limit",
       JournalOf("[new]\r\n;" + std::string(131072, 'c')), false},
  };
  const Content kOld = {{"old", {{"k", "0"}}}};
  for (const JournalCase& c : kCases) {
    SCOPED_TRACE(c.what);
    auto file = FileWith("[old]\r\nk=0\r\n\r\n");
    writeTestFile(PathOf("t.ini.journal"), c.journal);
    ASSERT_TRUE(file->Read());
    const Content kNewContent = {{"new", {{"k", "1"}}}};
    EXPECT_EQ(c.taken ? kNewContent : kOld, Dump(*file));
  }
  EXPECT_TRUE(log.texts.empty());

  // A file left mixed by a killed writer reads as the journal's content,
  // which the size rules apply to instead of the file's.
  auto mixed = FileWith("[new]\r\nk=1\r\n\r\n[ol" + std::string(200000, 'd'));
  writeTestFile(PathOf("t.ini.journal"), kComplete);
  ASSERT_TRUE(mixed->Read());
  EXPECT_EQ((Content{{"new", {{"k", "1"}}}}), Dump(*mixed));
  writeTestFile(PathOf("t.ini.journal"), JournalOf(""));
  EXPECT_FALSE(mixed->Read());
  log.ExpectOnly("Invalid size (0) of the file " + PathOf("t.ini"));
}

// Readers holding the old content compare stamps to see a change: a newer
// complete journal changes the stamp as the write to the file would.
TEST_F(ConfigFileTest, StampsCountACompleteJournal) {
  auto file = FileWith("[old]\r\n");
  writeTestFile(PathOf("t.ini.journal"), JournalOf("[new]\r\n"));
  setModificationTime(PathOf("t.ini"), 1000000000);
  setModificationTime(PathOf("t.ini.journal"), 1000000500);
  EXPECT_EQ(1000000500, file->FileStamp());
  ASSERT_TRUE(file->Read());
  EXPECT_EQ(1000000500, file->LoadedStamp());

  // An incomplete journal has no say.
  writeTestFile(PathOf("t.ini.journal"), "[new]\r\n");
  setModificationTime(PathOf("t.ini.journal"), 1000000500);
  EXPECT_EQ(1000000000, file->FileStamp());
}

// The journal that a killed writer left complete is the only whole copy
// of its content; the next writer copies it over the file before it writes
// its own journal, which replaces that one.
TEST_F(ConfigFileTest, WriterRepairsTheFileFromACompleteJournalFirst) {
  const std::string kLeft = "[Index]\r\na=\r\n\r\n[a]\r\nk=1\r\n\r\n";
  const std::string kMixed = kLeft + "[ol" + std::string(3000, 'd');

  // A merged write reads the journal's content, merges into it and leaves
  // the file whole with no journal.
  auto file = FileWith(kMixed);
  writeTestFile(PathOf("t.ini.journal"), JournalOf(kLeft));
  file->AddStanza(MakeStanza("Index", {{"c", ""}}), false);
  file->AddStanza(MakeStanza("c", {{"k", "3"}}), false);
  ASSERT_TRUE(file->Write(true));
  EXPECT_FALSE(config_test::Exists(PathOf("t.ini.journal")));
  EXPECT_EQ("[Index]\r\na=\r\nc=\r\n\r\n[a]\r\nk=1\r\n\r\n[c]\r\nk=3\r\n\r\n",
            ReadBytes(PathOf("t.ini")));

  EXPECT_TRUE(log.texts.empty());
}

// The reader stops at the byte 0x1A: content written over a longer old one
// reads whole even when the file was not yet cut to its new length.
TEST_F(ConfigFileTest, WriteOverALongerFileLeavesNothingOfItsTail) {
  auto file = FileWith("[old]\r\n" + std::string(5000, 'x') + "=1\r\n");
  file->Clear();
  file->AddStanza(MakeStanza("new", {{"k", "v"}}), false);
  ASSERT_TRUE(file->Write(false));
  EXPECT_EQ("[new]\r\nk=v\r\n\r\n", ReadBytes(PathOf("t.ini")));

  writeTestFile(PathOf("t.ini"),
                "[new]\r\nk=v\r\n\r\n\x1A" + std::string(100, '['));
  ASSERT_TRUE(file->Read());
  EXPECT_EQ((Content{{"new", {{"k", "v"}}}}), Dump(*file));
}

// A resize that fails after the bytes were written, as a full disk or an
// interrupted system call may make it fail.
bool RefuseResize(int, int32_t) {
  errno = EIO;
  return false;
}

// Content written over a longer file that cannot be cut to its length is
// followed by the end byte, so that the file alone reads as the new content
// and not as the new content followed by the old one's tail.
TEST_F(ConfigFileTest, FileThatCannotBeCutEndsAtTheEndByte) {
  const std::string old = "[old]\r\n" + std::string(100, 'x') + "=1\r\n\r\n";
  const std::string written = "[new]\r\nk=v\r\n\r\n";
  auto file = FileWith(old);
  file->AddStanza(MakeStanza("new", {{"k", "v"}}), false);
  const ConfigResizeFunction before = SetConfigResizeForTesting(&RefuseResize);
  const bool ok = file->Write(false);
  SetConfigResizeForTesting(before);
  EXPECT_FALSE(ok);
  log.ExpectOnly("[" + std::string(std::strerror(EIO)) +
                 "] could not change size of the file " + PathOf("t.ini"));
  EXPECT_EQ(written + '\x1A' + old.substr(written.size() + 1),
            ReadBytes(PathOf("t.ini")));

  // The journal stays for the readers; without it the file reads alone.
  ASSERT_TRUE(config_test::Exists(PathOf("t.ini.journal")));
  ASSERT_EQ(0, std::remove(PathOf("t.ini.journal").c_str()));
  ConfigFile reader(PathOf("t.ini").c_str(), "Index");
  ASSERT_TRUE(reader.Read());
  EXPECT_EQ((Content{{"new", {{"k", "v"}}}}), Dump(reader));
}

// Read refuses a file above 131072 bytes, and with it every request; a
// write that would make one leaves the file as it was.
TEST_F(ConfigFileTest, WriteThatWouldExceedTheSizeLimitChangesNothing) {
  const std::string before = "[a]\r\nk=v\r\n\r\n";
  auto file = FileWith(before);
  ASSERT_TRUE(file->Read());
  for (int i = 0; i < 40; ++i) {
    file->AddStanza(
        MakeStanza("s" + std::to_string(i), {{"v", std::string(4000, 'v')}}),
        false);
  }
  EXPECT_FALSE(file->Write(false));
  EXPECT_EQ(before, ReadBytes(PathOf("t.ini")));
  ASSERT_EQ(1u, log.texts.size());
  EXPECT_NE(std::string::npos, log.texts[0].find("Invalid size (16"));
}

// A journal left complete by a save that failed or was killed, and then a
// change by hand: every reader must see the change, and the next save keep
// it. The journal goes aside, not over the file.
TEST_F(ConfigFileTest, HandEditAfterALeftJournalWins) {
  const std::string path = PathOf("t.ini");
  const std::string kOld =
      "[Index]\r\na=\r\n\r\n[a]\r\nk=0\r\n; " + std::string(200, 'o') + "\r\n";
  auto writer = FileWith(kOld);
  writer->AddStanza(MakeStanza("Index", {{"a", ""}}), false);
  writer->AddStanza(MakeStanza("a", {{"k", "1"}}), false);
  const ConfigResizeFunction before = SetConfigResizeForTesting(&RefuseResize);
  EXPECT_FALSE(writer->Write(false));
  SetConfigResizeForTesting(before);
  const std::string journal = ReadBytes(path + ".journal");
  ASSERT_NE("<missing>", journal) << "the failed save left no journal";
  const Content kSaved = {{"Index", {{"a", ""}}}, {"a", {{"k", "1"}}}};
  ConfigFile reader(path.c_str(), "Index");
  ASSERT_TRUE(reader.Read());
  EXPECT_EQ(kSaved, Dump(reader)) << "the journal stands for the cut file";

  // The administrator adds a server and a key by hand.
  const std::string kEdited =
      "[Index]\r\na=\r\n\r\n[a]\r\nk=1\r\nFILEREQUESTROOTS=/srv\r\n\r\n";
  const Content kEdit = {{"Index", {{"a", ""}}},
                         {"a", {{"k", "1"}, {"FILEREQUESTROOTS", "/srv"}}}};
  writeTestFile(path, kEdited);
  setModificationTime(path, 1000000000);
  setModificationTime(path + ".journal", 1000000500);
  log.Clear();
  ASSERT_TRUE(reader.Read());
  EXPECT_EQ(kEdit, Dump(reader)) << Describe(Dump(reader));
  EXPECT_EQ(1000000000, reader.LoadedStamp());
  EXPECT_EQ(1000000000, reader.FileStamp());
  // Readers leave the journal where it is, and say nothing.
  EXPECT_EQ(journal, ReadBytes(path + ".journal"));
  EXPECT_TRUE(log.texts.empty());

  // The next save keeps the edit and sets the journal aside, once.
  reader.AddStanza(MakeStanza("b", {{"k", "2"}}), true);
  ASSERT_TRUE(reader.SaveStanza("b"));
  log.ExpectOnly("The file " + path +
                 " was changed after a save left its journal: the file is "
                 "kept, and the journal set aside as " +
                 path + ".journal.stale");
  EXPECT_FALSE(config_test::Exists(path + ".journal"));
  EXPECT_EQ(journal, ReadBytes(path + ".journal.stale"));
  ConfigFile after(path.c_str(), "Index");
  ASSERT_TRUE(after.Read());
  EXPECT_EQ((Content{{"Index", {{"a", ""}, {"b", ""}}},
                     {"a", {{"FILEREQUESTROOTS", "/srv"}, {"k", "1"}}},
                     {"b", {{"k", "2"}}}}),
            Dump(after))
      << Describe(Dump(after));
  log.Clear();
  ASSERT_TRUE(after.SaveStanza("b"));
  EXPECT_TRUE(log.texts.empty());
}

struct LeftJournalCase {
  const char* what;
  std::string journal;
  std::string file;  // what the file holds beside it
  enum { kStands, kSpent, kStale } fit;
};

// A journal stands for the file while the file shows its pre-image or a
// write of its content cut short; one whose content the file holds is
// spent; anything else is a file changed since, which stands.
TEST_F(ConfigFileTest, LeftJournalStandsOnlyWhileTheFileShowsItsWrite) {
  const std::string kNew = "[Index]\r\na=\r\n\r\n[a]\r\nk=1\r\n\r\n";
  const std::string kLonger = "[Index]\r\na=\r\n\r\n[a]\r\nk=0\r\n\r\n; " +
                              std::string(40, 'o') + "\r\n";
  const std::string kShorter = "[Index]\r\na=\r\n\r\n";
  // What a write of kNew leaves of kLonger when it stops after n bytes.
  auto overLonger = [&](size_t n) {
    return (kNew + '\x1A').substr(0, n) + kLonger.substr(n);
  };
  const std::string kOther = "[Index]\r\nz=\r\n\r\n[z]\r\n\r\n";
  std::string oneByte = kLonger;
  oneByte[22] = '9';  // k=0 becomes k=9
  using F = LeftJournalCase;
  const LeftJournalCase kCases[] = {
      {"untouched", JournalOver(kNew, kLonger), kLonger, F::kStands},
      {"partly written", JournalOver(kNew, kLonger), overLonger(9), F::kStands},
      {"written, not cut", JournalOver(kNew, kLonger),
       overLonger(kNew.size() + 1), F::kStands},
      {"cut to the content's length, partly written",
       JournalOver(kNew, kLonger), overLonger(20).substr(0, kNew.size()),
       F::kStands},
      {"shorter file untouched", JournalOver(kNew, kShorter), kShorter,
       F::kStands},
      {"shorter file, written past its end", JournalOver(kNew, kShorter),
       kNew.substr(0, kShorter.size() + 4), F::kStands},
      {"whole content", JournalOver(kNew, kLonger), kNew, F::kSpent},
      {"whole content, journal of earlier versions", JournalOf(kNew), kNew,
       F::kSpent},
      {"a byte changed", JournalOver(kNew, kLonger), oneByte, F::kStale},
      {"a stanza added to the old content", JournalOver(kNew, kLonger),
       kLonger + "[b]\r\n\r\n", F::kStale},
      {"a line added to the new content", JournalOver(kNew, kLonger),
       "[Index]\r\na=\r\n\r\n[a]\r\nk=1\r\nx=2\r\n\r\n", F::kStale},
      {"another file", JournalOver(kNew, kLonger), kOther, F::kStale},
      // Without a pre-image, a changed file cannot be told from one that
      // the write left mixed: the journal stands, as it always did.
      {"another file, journal of earlier versions", JournalOf(kNew), kOther,
       F::kStands},
  };
  const std::string path = PathOf("t.ini");
  for (const LeftJournalCase& c : kCases) {
    SCOPED_TRACE(c.what);
    std::remove((path + ".journal.stale").c_str());
    writeTestFile(path, c.file);
    writeTestFile(path + ".journal", c.journal);
    setModificationTime(path, 1000000000);
    setModificationTime(path + ".journal", 1000000500);

    // What the readers take.
    ConfigFile reader(path.c_str(), "Index");
    const bool stands = c.fit == F::kStands;
    const std::string kRead = stands ? kNew : c.file;
    auto expected = FileWith(kRead, "expected.ini");
    ASSERT_TRUE(expected->Read());
    const Content kReadContent = Dump(*expected);
    std::remove(PathOf("expected.ini").c_str());
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(kReadContent, Dump(reader)) << Describe(Dump(reader));
    EXPECT_EQ(stands ? 1000000500 : 1000000000, reader.FileStamp());

    // What the next save builds on, and what becomes of the journal.
    log.Clear();
    ConfigFile saver(path.c_str(), "Index");
    saver.AddStanza(MakeStanza("Index", {{"c", ""}}), false);
    saver.AddStanza(MakeStanza("c", {{"k", "3"}}), false);
    ASSERT_TRUE(saver.Write(true));
    EXPECT_FALSE(config_test::Exists(path + ".journal"));
    ConfigFile after(path.c_str(), "Index");
    ASSERT_TRUE(after.Read());
    Content want = kReadContent;
    want[0].attrs.push_back({"c", ""});
    // The writer sorts the index's entries.
    std::sort(want[0].attrs.begin(), want[0].attrs.end(),
              [](const Attr& x, const Attr& y) { return x.name < y.name; });
    want.push_back({"c", {{"k", "3"}}});
    EXPECT_EQ(want, Dump(after)) << Describe(Dump(after));
    if (c.fit == F::kStale) {
      EXPECT_EQ(c.journal, ReadBytes(path + ".journal.stale"));
      ASSERT_EQ(1u, log.texts.size());
    } else {
      EXPECT_FALSE(config_test::Exists(path + ".journal.stale"));
      EXPECT_TRUE(log.texts.empty());
    }
  }
}

// The journal that a writer leaves keeps the old file: a larger file than
// Read accepts keeps only what the write covers.
TEST_F(ConfigFileTest, JournalKeepsWhatTheWriteGoesOver) {
  const std::string kNew = "[a]\r\nk=1\r\n\r\n";
  const std::string kHuge =
      "[a]\r\n;" + std::string(ConfigFile::kMaxFileSize, 'h') + "\r\n";
  struct {
    const char* what;
    std::string before;
    std::string kept;
  } const kCases[] = {
      {"small file", "[a]\r\nk=0\r\n", "[a]\r\nk=0\r\n"},
      {"file Read refuses for its size", kHuge,
       kHuge.substr(0, kNew.size() + 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto file = FileWith(c.before);
    file->AddStanza(MakeStanza("a", {{"k", "1"}}), false);
    const ConfigResizeFunction before =
        SetConfigResizeForTesting(&RefuseResize);
    EXPECT_FALSE(file->Write(false));
    SetConfigResizeForTesting(before);
    std::string want = JournalOver(kNew, c.kept);
    // The old file's length, not the pre-image's.
    uint64_t length = c.before.size();
    for (int i = 0; i < 8; ++i) {
      want[kNew.size() + c.kept.size() + 8 + i] =
          static_cast<char>(length & 0xFF);
      length >>= 8;
    }
    EXPECT_EQ(want, ReadBytes(PathOf("t.ini.journal")));
    ConfigFile reader(PathOf("t.ini").c_str(), "Index");
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ((Content{{"a", {{"k", "1"}}}}), Dump(reader));
    std::remove(PathOf("t.ini.journal").c_str());
    log.Clear();
  }
}

}  // namespace
