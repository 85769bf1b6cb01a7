#include "config/config_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config/config_test_support.h"
#include "gtest/gtest.h"

namespace {

using config_test::AddContent;
using config_test::Attr;
using config_test::Content;
using config_test::Describe;
using config_test::Dump;
using config_test::LogCapture;
using config_test::MakeStanza;
using config_test::ReadBytes;
using config_test::Section;
using config_test::TempDir;
using config_test::WriteBytes;

std::string OpenMessage(const std::string& path, int err) {
  return "[" + std::string(std::strerror(err)) + "] could not open file " +
         path;
}

class ConfigFileTest : public ::testing::Test {
 protected:
  std::string PathOf(const std::string& name) const { return dir.Path(name); }

  // A file object on a file holding bytes.
  std::unique_ptr<ConfigFile> FileWith(const std::string& bytes,
                                       const std::string& name = "t.ini") {
    WriteBytes(PathOf(name), bytes);
    return std::make_unique<ConfigFile>(PathOf(name).c_str(), "Index");
  }

  TempDir dir;
  LogCapture log;
};

// ---- Lexer -------------------------------------------------------------

struct Token {
  ConfigToken kind;
  std::string text;
  bool operator==(const Token&) const = default;
};

std::string Name(ConfigToken kind) {
  switch (kind) {
    case ConfigToken::EndOfFile:
      return "EndOfFile";
    case ConfigToken::AttributeName:
      return "AttributeName";
    case ConfigToken::EndOfLine:
      return "EndOfLine";
    case ConfigToken::Header:
      return "Header";
    case ConfigToken::AttributeValue:
      return "AttributeValue";
    case ConfigToken::Equals:
      return "Equals";
  }
  return "?";
}

void PrintTo(const Token& t, std::ostream* os) {
  *os << Name(t.kind) << "(" << t.text << ")";
}

// Tokens until EndOfFile; a value is read after every Equals.
std::vector<Token> Tokens(const std::string& bytes) {
  std::string copy = bytes;
  FILE* stream = fmemopen(copy.data(), copy.size(), "rb");
  EXPECT_NE(nullptr, stream);
  if (stream == nullptr) return {};
  ConfigInput in(stream);
  std::vector<char> buffer(bytes.size() + 1);
  std::vector<Token> out;
  bool value = false;
  for (int guard = 0; guard < 100; ++guard) {
    uint32_t length = 0;
    ConfigToken kind = ConfigFile::NextToken(
        in, buffer.data(), static_cast<uint32_t>(buffer.size()), value,
        &length);
    out.push_back({kind, std::string(buffer.data(), length)});
    if (kind == ConfigToken::EndOfFile) break;
    value = kind == ConfigToken::Equals;
  }
  std::fclose(stream);
  return out;
}

TEST(ConfigLexer, TokenSequences) {
  using K = ConfigToken;
  struct Case {
    std::string in;
    std::vector<Token> want;
  };
  const Case kCases[] = {
      {"", {{K::EndOfFile, ""}}},
      {"[a b]\r\n",
       {{K::Header, "a b"}, {K::EndOfLine, ""}, {K::EndOfFile, ""}}},
      {"  k x =v \r\n",
       {{K::AttributeName, "k x "},
        {K::Equals, ""},
        {K::AttributeValue, "v "},
        {K::EndOfFile, ""}}},
      // "=" and a line end after blanks end an empty name.
      {"  =v",
       {{K::AttributeName, ""},
        {K::Equals, ""},
        {K::AttributeValue, "v"},
        {K::EndOfFile, ""}}},
      {" \t\n",
       {{K::AttributeName, ""}, {K::EndOfLine, ""}, {K::EndOfFile, ""}}},
      {"=x\n", {{K::Equals, ""}, {K::AttributeValue, "x"}, {K::EndOfFile, ""}}},
      {" ; note\r\n; end",
       {{K::EndOfLine, ""}, {K::EndOfLine, ""}, {K::EndOfFile, ""}}},
      {"name", {{K::EndOfFile, ""}}},
      {"a;b",
       {{K::AttributeName, "a"}, {K::EndOfLine, ""}, {K::EndOfFile, ""}}},
      {"a[b]", {{K::AttributeName, "a"}, {K::Header, "b"}, {K::EndOfFile, ""}}},
      {"[open", {{K::Header, "open"}, {K::EndOfFile, ""}}},
      {"[two\r\nlines]", {{K::Header, "two\nlines"}, {K::EndOfFile, ""}}},
      {"[a\\]", {{K::Header, "a\\"}, {K::EndOfFile, ""}}},
      {"[a\\", {{K::Header, "a\\"}, {K::EndOfFile, ""}}},
      {"[a\\\r\nb]", {{K::Header, "a\\\nb"}, {K::EndOfFile, ""}}},
      {"k\\=v",
       {{K::AttributeName, "k\\"},
        {K::Equals, ""},
        {K::AttributeValue, "v"},
        {K::EndOfFile, ""}}},
      {"k\\;",
       {{K::AttributeName, "k\\"}, {K::EndOfLine, ""}, {K::EndOfFile, ""}}},
      {"k\\[x=",
       {{K::AttributeName, "k\\[x"},
        {K::Equals, ""},
        {K::AttributeValue, ""},
        {K::EndOfFile, ""}}},
      {"a\\r\\n\\\\\\x=v\\",
       {{K::AttributeName, "a\r\n\\\\x"},
        {K::Equals, ""},
        {K::AttributeValue, "v\\"},
        {K::EndOfFile, ""}}},
      {"k=a\\\r\nb=",
       {{K::AttributeName, "k"},
        {K::Equals, ""},
        {K::AttributeValue, "a\\"},
        {K::AttributeName, "b"},
        {K::Equals, ""},
        {K::AttributeValue, ""},
        {K::EndOfFile, ""}}},
      {"x\ry=1\r",
       {{K::AttributeName, "x\ry"},
        {K::Equals, ""},
        {K::AttributeValue, "1\r"},
        {K::EndOfFile, ""}}},
      {"a=1\x1A"
       "b=2",
       {{K::AttributeName, "a"},
        {K::Equals, ""},
        {K::AttributeValue, "1"},
        {K::EndOfFile, ""}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(c.want, Tokens(c.in));
  }
}

TEST(ConfigLexer, NeverWritesPastItsBuffer) {
  for (bool valueMode : {false, true}) {
    for (const char* text : {"[0123456789abcdef]", "0123456789abcdef=",
                             "\\\\\\\\\\\\\\\\\\\\\\\\\\\\"}) {
      SCOPED_TRACE(text);
      std::string copy = text;
      FILE* stream = fmemopen(copy.data(), copy.size(), "rb");
      ASSERT_NE(nullptr, stream);
      ConfigInput in(stream);
      char buffer[16];
      std::memset(buffer, '#', sizeof buffer);
      uint32_t length = 99;
      ConfigFile::NextToken(in, buffer, 8, valueMode, &length);
      std::fclose(stream);
      EXPECT_LE(length, 7u);
      EXPECT_EQ(length, std::strlen(buffer));
      for (size_t i = 8; i < sizeof buffer; ++i) EXPECT_EQ('#', buffer[i]);
    }
  }
}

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
  WriteBytes(PathOf("t.ini"), "[a]\r\nk=v\r\n");
  EXPECT_TRUE(file->Read());
  EXPECT_EQ(0u, file->StoppedLine());

  WriteBytes(PathOf("t.ini"), "[a]\r\nk\r\n");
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

TEST_F(ConfigFileTest, ReadErrorsAreNotTheEndOfTheFile) {
  // A directory opens for reading on Linux, and every read of it fails.
  ConfigFile file(dir.Path("").c_str(), "Index");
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
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, PathOf("t.ini").c_str(), times, 0));
  ASSERT_TRUE(file->Read());
  EXPECT_EQ(1000000000, file->LoadedStamp());
  EXPECT_EQ(file->LoadedStamp(), file->FileStamp());

  times[1].tv_sec = 1000000500;
  ASSERT_EQ(0, utimensat(AT_FDCWD, PathOf("t.ini").c_str(), times, 0));
  EXPECT_EQ(1000000500, file->FileStamp());
  EXPECT_EQ(1000000000, file->LoadedStamp());

  // A failed Read keeps the stamp of the last good one.
  WriteBytes(PathOf("t.ini"), "bad\r\n");
  EXPECT_FALSE(file->Read());
  EXPECT_EQ(1000000000, file->LoadedStamp());

  ASSERT_EQ(0, unlink(PathOf("t.ini").c_str()));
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

TEST_F(ConfigFileTest, WriteFailuresAreLogged) {
  ConfigFile nowhere(PathOf("no/such/dir.ini").c_str(), "Index");
  EXPECT_FALSE(nowhere.Write(false));
  log.ExpectOnly(OpenMessage(PathOf("no/such/dir.ini"), ENOENT));

  // A device can be opened and locked, but not resized. It is reached
  // through a link, so that its journal stays in the test's directory.
  log.Clear();
  const std::string device = PathOf("device.ini");
  ASSERT_EQ(0, symlink("/dev/null", device.c_str()));
  ConfigFile onDevice(device.c_str(), "Index");
  EXPECT_FALSE(onDevice.Write(false));
  log.ExpectOnly("[" + std::string(std::strerror(EINVAL)) +
                 "] could not change size of the file " + device);
  // A failure after the journal was complete leaves it to the readers.
  EXPECT_TRUE(config_test::Exists(device + ".journal"));

  // A journal that cannot be created stops the write before the file.
  log.Clear();
  auto file = FileWith("[old]\r\n");
  ASSERT_EQ(0, mkdir(PathOf("t.ini.journal").c_str(), 0700));
  file->AddStanza(MakeStanza("new", {}), false);
  EXPECT_FALSE(file->Write(false));
  log.ExpectOnly(OpenMessage(PathOf("t.ini.journal"), EISDIR));
  EXPECT_EQ("[old]\r\n", ReadBytes(PathOf("t.ini")));
  ASSERT_EQ(0, rmdir(PathOf("t.ini.journal").c_str()));
}

// Where the web server's user may write clients.ini but not create files
// beside it, saving goes on through the single write alone.
TEST_F(ConfigFileTest, SavesWithoutAJournalWhereTheDirectoryRefusesOne) {
  const std::string dir = PathOf("shared");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  const std::string path = dir + "/c.ini";
  WriteBytes(path, "[old]\r\n");
  ASSERT_EQ(0, chmod(path.c_str(), 0666));
  // Root may create files anywhere: the writer runs as nobody then, and the
  // test's own directory must let nobody through.
  const bool root = geteuid() == 0;
  ASSERT_EQ(0, chmod(PathOf("").c_str(), 0755));
  if (!root) {
    ASSERT_EQ(0, chmod(dir.c_str(), 0555));
  }
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    if (root && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    ConfigFile file(path.c_str(), "Index");
    if (!file.Read()) _exit(2);
    file.AddStanza(MakeStanza("new", {}), false);
    _exit(file.Write(false) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  if (!root) chmod(dir.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("[old]\r\n\r\n[new]\r\n\r\n", ReadBytes(path));
  EXPECT_FALSE(config_test::Exists(path + ".journal"));
}

// A child limited to 100-byte files writes content, more than that, over
// path: the write past the limit fails with EFBIG, and Write must say so.
void ExpectWriteFailsPast100Bytes(const std::string& path,
                                  const Content& content) {
  pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    ConfigFile file(path.c_str(), "Index");
    AddContent(file, content);
    _exit(file.Write(false) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << "Write reported success";
}

TEST_F(ConfigFileTest, WriteFailsWhenTheBytesCannotBeWritten) {
  // The write fails on the journal, so the file keeps its content and the
  // cut journal goes.
  const std::string path = PathOf("limited.ini");
  WriteBytes(path, "[old]\r\n");
  ASSERT_NO_FATAL_FAILURE(ExpectWriteFailsPast100Bytes(
      path, {{"a", {{"k", std::string(60, 'v')}}},
             {"b", {{"k", std::string(60, 'v')}}}}));
  EXPECT_EQ("[old]\r\n", ReadBytes(path));
  EXPECT_FALSE(config_test::Exists(path + ".journal"));
}

// Web servers kill CGI programs that run too long, at any point. A writer
// killed in the middle of its writes must leave a file that reads as the
// old content or the new one: a cut file would stop every later request.
TEST_F(ConfigFileTest, WriterKilledAtAnyPointLeavesAWholeFile) {
  auto contentOf = [](int stanzas, char fill) {
    Content content;
    for (int i = 0; i < stanzas; ++i) {
      content.push_back({std::string(1, fill) + std::to_string(i),
                         {{"k", std::string(1000, fill)}}});
    }
    return content;
  };
  const Content kLong = contentOf(60, 'a');
  const Content kShort = contentOf(25, 'b');
  const std::string path = PathOf("k.ini");
  auto fill = [](ConfigFile& file, const Content& content) {
    file.Clear();
    AddContent(file, content);
  };
  {
    ConfigFile first(path.c_str(), "Index");
    fill(first, kLong);
    ASSERT_TRUE(first.Write(false));
  }

  unsigned seed = 12345;
  for (int round = 0; round < 25; ++round) {
    pid_t child = fork();
    ASSERT_NE(-1, child);
    if (child == 0) {
      ConfigFile file(path.c_str(), "Index");
      for (int i = 0;; ++i) {
        fill(file, i % 2 == 0 ? kShort : kLong);
        (void)file.Write(false);
      }
    }
    seed = seed * 1103515245u + 12345u;
    usleep(1000 + (seed >> 8) % 30000);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));

    ConfigFile after(path.c_str(), "Index");
    ASSERT_TRUE(after.Read()) << "round " << round;
    const Content got = Dump(after);
    ASSERT_TRUE(got == kLong || got == kShort)
        << "round " << round << ": " << got.size() << " stanzas";
  }
  EXPECT_TRUE(log.texts.empty());
}

// A journal as a writer leaves it once complete: the content, its length
// as 8 bytes, least significant first, and the magic.
std::string JournalOf(const std::string& content) {
  std::string record = content;
  uint64_t length = content.size();
  for (int i = 0; i < 8; ++i) {
    record.push_back(static_cast<char>(length & 0xFF));
    length >>= 8;
  }
  return record + std::string(ConfigFile::kJournalMagic, 8);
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
    WriteBytes(PathOf("t.ini.journal"), c.journal);
    ASSERT_TRUE(file->Read());
    const Content kNewContent = {{"new", {{"k", "1"}}}};
    EXPECT_EQ(c.taken ? kNewContent : kOld, Dump(*file));
  }
  EXPECT_TRUE(log.texts.empty());

  // A file left mixed by a killed writer reads as the journal's content,
  // which the size rules apply to instead of the file's.
  auto mixed = FileWith("[new]\r\nk=1\r\n\r\n[ol" + std::string(200000, 'd'));
  WriteBytes(PathOf("t.ini.journal"), kComplete);
  ASSERT_TRUE(mixed->Read());
  EXPECT_EQ((Content{{"new", {{"k", "1"}}}}), Dump(*mixed));
  WriteBytes(PathOf("t.ini.journal"), JournalOf(""));
  EXPECT_FALSE(mixed->Read());
  log.ExpectOnly("Invalid size (0) of the file " + PathOf("t.ini"));
}

// Readers holding the old content compare stamps to see a change: a newer
// complete journal changes the stamp as the write to the file would.
TEST_F(ConfigFileTest, StampsCountACompleteJournal) {
  auto file = FileWith("[old]\r\n");
  WriteBytes(PathOf("t.ini.journal"), JournalOf("[new]\r\n"));
  struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, PathOf("t.ini").c_str(), times, 0));
  times[1].tv_sec = 1000000500;
  ASSERT_EQ(0, utimensat(AT_FDCWD, PathOf("t.ini.journal").c_str(), times, 0));
  EXPECT_EQ(1000000500, file->FileStamp());
  ASSERT_TRUE(file->Read());
  EXPECT_EQ(1000000500, file->LoadedStamp());

  // An incomplete journal has no say.
  WriteBytes(PathOf("t.ini.journal"), "[new]\r\n");
  ASSERT_EQ(0, utimensat(AT_FDCWD, PathOf("t.ini.journal").c_str(), times, 0));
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
  WriteBytes(PathOf("t.ini.journal"), JournalOf(kLeft));
  file->AddStanza(MakeStanza("Index", {{"c", ""}}), false);
  file->AddStanza(MakeStanza("c", {{"k", "3"}}), false);
  ASSERT_TRUE(file->Write(true));
  EXPECT_FALSE(config_test::Exists(PathOf("t.ini.journal")));
  EXPECT_EQ("[Index]\r\na=\r\nc=\r\n\r\n[a]\r\nk=1\r\n\r\n[c]\r\nk=3\r\n\r\n",
            ReadBytes(PathOf("t.ini")));

  // A writer that fails on its own journal (here: a file size limit below
  // it) has repaired the file all the same.
  WriteBytes(PathOf("t.ini"), kMixed);
  WriteBytes(PathOf("t.ini.journal"), JournalOf(kLeft));
  const std::string path = PathOf("t.ini");
  ASSERT_NO_FATAL_FAILURE(ExpectWriteFailsPast100Bytes(
      path, {{"big", {{"k", std::string(500, 'v')}}}}));
  EXPECT_EQ(kLeft, ReadBytes(path));
  EXPECT_FALSE(config_test::Exists(PathOf("t.ini.journal")));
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

  WriteBytes(PathOf("t.ini"),
             "[new]\r\nk=v\r\n\r\n\x1A" + std::string(100, '['));
  ASSERT_TRUE(file->Read());
  EXPECT_EQ((Content{{"new", {{"k", "v"}}}}), Dump(*file));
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

}  // namespace
