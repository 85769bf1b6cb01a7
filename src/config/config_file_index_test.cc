/*
 * Tests how ConfigFile keeps an index stanza, named by kIndex, that lists stanza names: which
 * additions get listed, how entries resolve to stanzas, and what MergeFrom, merged writes and
 * SaveStanza carry between a memory copy and the disk copy. The fixture builds file objects
 * straight from content with Memory and checks the disk with OnDisk, which reads through a fresh
 * object so that nothing held in memory colours the result. ConcurrentSaveTest runs child
 * processes that each save a stanza of their own while the test holds a shared lock, then checks
 * that no stanza was lost.
 */
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config_file.h"
#include "config/config_platform.h"
#include "gtest/gtest.h"
#include "runtime/whole_file_lock.h"
#include "testing/config_fixture.h"
#include "testing/temp_dir.h"
#include "testing/wait.h"

namespace {

using config_test::AddContent;
using config_test::ChildProcess;
using config_test::ChildTask;
using config_test::Content;
using config_test::Describe;
using config_test::Dump;
using config_test::Exists;
using config_test::LogCapture;
using config_test::MakeStanza;
using config_test::ReadBytes;
using config_test::Section;

constexpr const char* kIndex = "Client Index";

class ConfigIndexTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory, so the same file names never collide between
  // tests.
  std::string PathOf(const std::string& name) const { return dir.file(name); }

  // A file object holding content, without touching the disk.
  std::unique_ptr<ConfigFile> Memory(const Content& content,
                                     const std::string& name = "c.ini") {
    // Nothing is read from the path: the object holds only what AddContent adds, in the given
    // order.
    auto file = std::make_unique<ConfigFile>(PathOf(name).c_str(), kIndex);
    AddContent(*file, content);
    return file;
  }

  // The content of the file on disk, read by a fresh object.
  Content OnDisk(const std::string& name = "c.ini") {
    ConfigFile file(PathOf(name).c_str(), kIndex);
    // A failed read is reported, but the dump still runs on whatever the object holds.
    EXPECT_TRUE(file.Read());
    return Dump(file);
  }

  TempDir dir;
  // Collects what the code under test logs; several tests require it to stay empty.
  LogCapture log;
};

TEST_F(ConfigIndexTest, AddStanzaListsANameOnce) {
  auto file = Memory({{kIndex, {{"Alpha", ""}}}});
  // "ALPHA" matches the listed "Alpha" without regard to case, so the index keeps one entry for
  // it; "gamma", added with false, is never listed.
  EXPECT_TRUE(file->AddStanza(MakeStanza("ALPHA", {}), true));
  EXPECT_TRUE(file->AddStanza(MakeStanza("beta", {}), true));
  EXPECT_TRUE(file->AddStanza(MakeStanza("gamma", {}), false));
  EXPECT_EQ((Content{{kIndex, {{"Alpha", ""}, {"beta", ""}}},
                     {"ALPHA", {}},
                     {"beta", {}},
                     {"gamma", {}}}),
            Dump(*file));

  // Without an index stanza the stanza is appended unlisted.
  auto bare = Memory({});
  // Still succeeds without an index: the stanza is kept, just unlisted.
  EXPECT_TRUE(bare->AddStanza(MakeStanza("x", {}), true));
  EXPECT_EQ((Content{{"x", {}}}), Dump(*bare));
}

TEST_F(ConfigIndexTest, EnsureIndexStanzaAddsOneOnlyWhenMissing) {
  auto file = Memory({{"a", {}}});
  EXPECT_EQ(0u, file->IndexCount());
  // The first call appends an empty index stanza at the end; the second finds it and appends
  // nothing.
  EXPECT_TRUE(file->EnsureIndexStanza());
  EXPECT_TRUE(file->EnsureIndexStanza());
  EXPECT_EQ((Content{{"a", {}}, {kIndex, {}}}), Dump(*file));

  // The lower-case name counts as the index, so the dump still holds a single stanza.
  auto listed = Memory({{"client index", {{"a", ""}}}});
  EXPECT_TRUE(listed->EnsureIndexStanza());
  EXPECT_EQ(1u, Dump(*listed).size());
}

TEST_F(ConfigIndexTest, IndexEntriesNameStanzas) {
  auto file = Memory({{"b", {{"k", "1"}}},
                      {kIndex, {{"B", ""}, {"nowhere", ""}, {"a", "ignored"}}},
                      {"a", {}}});
  // Entries are counted whether or not a stanza bears the name; the value "ignored" does not stop
  // "a" from counting.
  EXPECT_EQ(3u, file->IndexCount());
  MwText name("old");
  EXPECT_TRUE(file->IndexName(1, name));
  EXPECT_STREQ("nowhere", name.cStr());
  // Valid positions are 0 to IndexCount() - 1, so 3 fails.
  EXPECT_FALSE(file->IndexName(3, name));
  ASSERT_NE(nullptr, file->IndexedStanza(0));
  EXPECT_STREQ("b", file->IndexedStanza(0)->Name().cStr());
  // "nowhere" is listed but names no stanza, so it resolves to null, just as position 3, which
  // lies out of range, does.
  EXPECT_EQ(nullptr, file->IndexedStanza(1));
  ASSERT_NE(nullptr, file->IndexedStanza(2));
  EXPECT_STREQ("a", file->IndexedStanza(2)->Name().cStr());
  EXPECT_EQ(nullptr, file->IndexedStanza(3));
}

TEST_F(ConfigIndexTest, MergeFromCarriesListedStanzasOnly) {
  auto target = Memory({{kIndex, {{"a", ""}}},
                        {"a", {{"only", "target"}, {"k", "target"}}},
                        {"t", {{"x", "1"}}}});
  auto source = Memory({{kIndex, {{"A", ""}, {"n", ""}, {"ghost", ""}}},
                        {"a", {{"K", "source"}, {"new", "1"}}},
                        {"n", {{"y", "2"}}},
                        {"unlisted", {{"z", "3"}}}});
  // Only names in the source's index are carried over. "A" matches the target's "a", whose "k"
  // takes the source value under the target's spelling, gains "new" and keeps "only". "n" is
  // appended after "t", "ghost" is listed without a stanza, and "unlisted" is left behind.
  ASSERT_TRUE(target->MergeFrom(*source));
  Content got = Dump(*target);
  EXPECT_EQ((Content{{kIndex, {{"a", ""}, {"n", ""}, {"ghost", ""}}},
                     {"a", {{"only", "target"}, {"k", "source"}, {"new", "1"}}},
                     {"t", {{"x", "1"}}},
                     {"n", {{"y", "2"}}}}),
            got)
      << Describe(got);
  // The copy is the target's own.
  source->FindStanza(MwText("n"))->Add("later", "");
  // The source's stanza was copied, not shared: adding to it afterwards leaves the target's "n"
  // with its single attribute.
  EXPECT_EQ(1, target->FindStanza(MwText("n"))->AttributeCount());
}

TEST_F(ConfigIndexTest, MergeFromNeedsAnIndexOnBothSides) {
  const Content withIndex = {{kIndex, {{"a", ""}}}, {"a", {{"k", "1"}}}};
  const Content withoutIndex = {{"a", {{"k", "2"}}}};
  auto target = Memory(withoutIndex);
  // Either side lacking an index fails the merge and leaves the target as it was.
  EXPECT_FALSE(target->MergeFrom(*Memory(withIndex)));
  EXPECT_EQ(withoutIndex, Dump(*target));
  auto other = Memory(withIndex);
  EXPECT_FALSE(other->MergeFrom(*Memory(withoutIndex)));
  EXPECT_EQ(withIndex, Dump(*other));
}

// The disk copy that the savings start from.
const char kDisk[] =
    "; written by hand\r\n"
    "[Client Index]\r\n"
    "a=\r\n"
    "\r\n"
    "[a]\r\n"
    "only=disk\r\n"
    "k=disk\r\n"
    "\r\n"
    "[z]\r\n"
    "kept=1\r\n";

TEST_F(ConfigIndexTest, MergedWriteKeepsDiskOnlyAttributes) {
  writeTestFile(PathOf("c.ini"), kDisk);
  auto memory = Memory({{kIndex, {{"a", ""}, {"n", ""}}},
                        {"a", {{"k", "mem"}, {"new", "1"}}},
                        {"n", {{"x", "1"}}},
                        {"u", {{"unlisted", "1"}}}});
  const Content before = Dump(*memory);
  // A merged write takes the listed stanzas from memory over the disk copy. Disk-only attributes
  // such as "only" stay after memory's, disk-only stanzas such as "z" stay, and the unlisted "u"
  // is not written.
  ASSERT_TRUE(memory->Write(true));
  Content disk = OnDisk();
  EXPECT_EQ((Content{{kIndex, {{"a", ""}, {"n", ""}}},
                     {"a", {{"k", "mem"}, {"new", "1"}, {"only", "disk"}}},
                     {"z", {{"kept", "1"}}},
                     {"n", {{"x", "1"}}}}),
            disk)
      << Describe(disk);
  EXPECT_EQ(before, Dump(*memory));
  // Neither the memory copy nor its loaded stamp changes, because the write never loads the disk
  // into this object.
  EXPECT_EQ(0, memory->LoadedStamp());
  EXPECT_TRUE(log.texts.empty());
}

TEST_F(ConfigIndexTest, SaveStanzaReplacesTheDiskStanza) {
  writeTestFile(PathOf("c.ini"), kDisk);
  auto memory = Memory({{kIndex, {{"a", ""}, {"n", ""}}},
                        {"a", {{"k", "mem"}, {"new", "1"}}},
                        {"n", {{"x", "1"}}}});
  const Content before = Dump(*memory);
  // The name matches "a" without regard to case. Unlike a merged write, the disk stanza is
  // replaced whole, so "only" goes, and the disk's index, which lacks "n", stays as it was.
  ASSERT_TRUE(memory->SaveStanza("A"));
  Content disk = OnDisk();
  EXPECT_EQ((Content{{kIndex, {{"a", ""}}},
                     {"a", {{"k", "mem"}, {"new", "1"}}},
                     {"z", {{"kept", "1"}}}}),
            disk)
      << Describe(disk);
  EXPECT_EQ(before, Dump(*memory));
}

TEST_F(ConfigIndexTest, SaveStanzaOfANewStanzaCarriesTheIndex) {
  writeTestFile(PathOf("c.ini"), kDisk);
  auto memory = Memory({{kIndex, {{"a", ""}, {"m", ""}, {"n", ""}}},
                        {"a", {{"k", "mem"}}},
                        {"n", {{"x", "1"}}}});
  // A stanza new to the disk brings memory's whole index with it, "m" included, while the disk's
  // "a" keeps its own values.
  ASSERT_TRUE(memory->SaveStanza("n"));
  Content disk = OnDisk();
  EXPECT_EQ((Content{{kIndex, {{"a", ""}, {"m", ""}, {"n", ""}}},
                     {"a", {{"k", "disk"}, {"only", "disk"}}},
                     {"z", {{"kept", "1"}}},
                     {"n", {{"x", "1"}}}}),
            disk)
      << Describe(disk);
}

TEST_F(ConfigIndexTest, SaveStanzaOfANameNowhereRewritesTheDiskCopy) {
  writeTestFile(PathOf("c.ini"), kDisk);
  auto memory = Memory({{kIndex, {}}});
  // Succeeds although neither copy holds the name. The disk copy is still rewritten in the
  // writer's form: the comment is dropped, attributes are sorted, and every stanza ends with a
  // blank line.
  ASSERT_TRUE(memory->SaveStanza("nowhere"));
  EXPECT_EQ(
      "[Client Index]\r\na=\r\n\r\n"
      "[a]\r\nk=disk\r\nonly=disk\r\n\r\n"
      "[z]\r\nkept=1\r\n\r\n",
      ReadBytes(PathOf("c.ini")));
}

TEST_F(ConfigIndexTest, SavingWithoutAnIndexWritesNothing) {
  const std::string noIndex = "[a]\r\nk=disk\r\n";
  writeTestFile(PathOf("c.ini"), noIndex);
  auto memory = Memory({{kIndex, {{"a", ""}, {"n", ""}}},
                        {"a", {{"k", "mem"}}},
                        {"n", {{"x", "1"}}}});
  // The disk lacks an index, so both kinds of save fail and the bytes stay untouched.
  EXPECT_FALSE(memory->Write(true));
  EXPECT_FALSE(memory->SaveStanza("n"));
  EXPECT_EQ(noIndex, ReadBytes(PathOf("c.ini")));

  // The memory copy without an index fails a new stanza too.
  writeTestFile(PathOf("c.ini"), kDisk);
  auto bare = Memory({{"n", {{"x", "1"}}}});
  // A new stanza cannot be listed without an index in memory, so the save fails before writing.
  EXPECT_FALSE(bare->SaveStanza("n"));
  EXPECT_FALSE(bare->Write(true));
  EXPECT_EQ(kDisk, ReadBytes(PathOf("c.ini")));
  EXPECT_TRUE(log.texts.empty());
}

TEST_F(ConfigIndexTest, SavingNeverCreatesTheFile) {
  auto memory = Memory({{kIndex, {{"a", ""}}}, {"a", {}}}, "missing.ini");
  const std::string path = PathOf("missing.ini");
  const std::string message = "[" + std::string(std::strerror(ENOENT)) +
                              "] could not open file " + path;
  // Saving requires the file to exist: the open fails with ENOENT and is logged, and nothing is
  // created.
  EXPECT_FALSE(memory->Write(true));
  log.ExpectOnly(message);
  EXPECT_FALSE(Exists(path));
  log.Clear();
  EXPECT_FALSE(memory->SaveStanza("a"));
  log.ExpectOnly(message);
  EXPECT_FALSE(Exists(path));
}

// Processes that each add a stanza of their own to the same file, the way
// concurrent first starts of different clients do. The test holds a shared
// lock meanwhile: every process can read the file, which holds only the
// index, but none can write until the test lets go, by which time each
// has started its save. A save that reads before it takes its exclusive
// lock has then read the same old copy as all the others, and all but the
// last stanza written are lost. Every stanza must survive.
class ConcurrentSaveTest : public ConfigIndexTest {
 protected:
  // The disk must end with this many client stanzas plus the index stanza.
  static constexpr int kProcesses = 12;

  // Runs kProcesses children that save by task and expects each to report
  // success.
  void RunSaves(ChildTask task) {
    const std::string path = PathOf("c.ini");
    // The index alone is there, so every child reads the same starting copy.
    writeTestFile(path, std::string("[") + kIndex + "]\r\n\r\n");
    FILE* held = OpenConfigForReading(path.c_str());
    ASSERT_NE(nullptr, held);
    const int fd = ConfigFileDescriptor(held);
    // Takes the lock shared, so that children can read but none can take an exclusive lock to
    // write.
    ASSERT_TRUE(LockWholeFile(fd, false));
    std::vector<std::unique_ptr<ChildProcess>> children;
    std::vector<std::string> ready;
    for (int i = 0; i < kProcesses; ++i) {
      const std::string name = "client" + std::to_string(i);
      ready.push_back(PathOf(name + ".ready"));
      children.push_back(std::make_unique<ChildProcess>(task, path, kIndex,
                                                        name, ready.back()));
      // Each child gets its own stanza name and a marker file that it creates once it has read and
      // is about to save.
      EXPECT_TRUE(children.back()->Started());
    }
    // Every child has read the file and is about to save.
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const std::string& r : ready) {
            // Waits for all markers, up to 60 s, before letting the writers through.
            if (!Exists(r)) return false;
          }
          return true;
        },
        60000));
    // Long enough for every child to be inside its save on a loaded
    // machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Releasing the lock frees the waiting writers at once, so their saves overlap.
    EXPECT_TRUE(UnlockWholeFile(fd));
    std::fclose(held);
    for (auto& child : children) EXPECT_EQ(0, child->Wait(60000));

    const Content disk = OnDisk();
    // Thirteen stanzas means the index plus one stanza per child; the check after it requires
    // twelve index entries.
    ASSERT_EQ(static_cast<size_t>(kProcesses + 1), disk.size())
        << Describe(disk);
    ASSERT_EQ(static_cast<size_t>(kProcesses), disk[0].attrs.size())
        << Describe(disk);
    for (int i = 0; i < kProcesses; ++i) {
      const std::string name = "client" + std::to_string(i);
      bool found = false;
      for (const Section& section : disk) {
        if (section.name != name) continue;
        found = true;
        // Each client stanza must hold exactly the one attribute that its child set, with its own
        // name as the value.
        EXPECT_EQ((std::vector<config_test::Attr>{{"MARBLEWICK_SERVER", name}}),
                  section.attrs);
      }
      EXPECT_TRUE(found) << name << " lost:\n" << Describe(disk);
    }
  }
};

TEST_F(ConcurrentSaveTest, SaveStanzaKeepsWhatOthersSaveMeanwhile) {
  // Each child saves its stanza alone.
  RunSaves(ChildTask::kSaveStanza);
}

TEST_F(ConcurrentSaveTest, MergedWriteKeepsWhatOthersSaveMeanwhile) {
  // Each child performs a merged write instead.
  RunSaves(ChildTask::kMergedWrite);
}

}  // namespace
