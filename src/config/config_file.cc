#include "config/config_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "config/attribute_list.h"
#include "config/config_output.h"
#include "config/config_platform.h"
#include "log/event_log.h"
#include "runtime/whole_file_lock.h"
#include "wire/mw_data.h"

namespace {

using StanzaCursor = ListIterators<Stanza*>;

// The journal's trailer: the content length as 8 bytes, then the magic.
constexpr uint32_t kJournalTrailerSize = 16;
constexpr uint32_t kJournalMagicSize = 8;

// The directory refuses new files: no permission, or a read-only mount.
bool JournalNotAllowed(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// Logs "[<system message>] <what> <path>"; what is a fixed text, never a
// format, so that no path or message can be read as conversions.
void LogError(const char* what, int err, const MwText& path) {
  LogEvent(kSeverityError, kCategoryConfig, "[%s] %s %s", std::strerror(err),
           what, path.cStr());
}

// Opens the file at path with open and takes the whole-file lock on it;
// null, with the failure logged (a refused lock only when logLock), when
// either fails.
FILE* OpenLocked(FILE* (*open)(const char*), const MwText& path, bool exclusive,
                 bool logLock = true) {
  FILE* stream = open(path.cStr());
  if (stream == nullptr) {
    LogError("could not open file", errno, path);
    return nullptr;
  }
  if (!LockWholeFile(ConfigFileDescriptor(stream), exclusive)) {
    if (logLock) LogError("could not lock file", errno, path);
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

// Lets go of the lock taken by OpenLocked and closes the stream; false when
// the close fails.
bool CloseLocked(FILE* stream) {
  UnlockWholeFile(ConfigFileDescriptor(stream));
  return std::fclose(stream) == 0;
}

}  // namespace

ConfigFile::ConfigFile(const char* path, const char* indexName) {
  if (path == nullptr) return;
  this->path.assign(path);
  this->indexName.assign(indexName);
}

ConfigFile::~ConfigFile() { Clear(); }

bool ConfigFile::Read() {
  {
    TLockGuard guard(lock);
    stoppedLine = 0;
  }
  FILE* stream = OpenLocked(OpenConfigForReading, path, false);
  if (stream == nullptr) return false;
  const bool ok = ReadLocked(stream, ConfigFileDescriptor(stream));
  CloseLocked(stream);
  return ok;
}

bool ConfigFile::ReadLocked(FILE* stream, int fd) {
  ConfigFileStatus status;
  if (!GetConfigFileStatus(fd, &status)) {
    LogError("cannot retrieve file status data for", errno, path);
    return false;
  }
  // A complete journal holds what a writer killed while overwriting the
  // file was putting there; it stands for the file until the next writer
  // copies it over.
  MwData journal;
  int64_t journalStamp = 0;
  const bool fromJournal = LoadJournal(journal, &journalStamp);
  const int64_t size = fromJournal ? journal.storedLength() : status.size;
  if (size <= 0 || size > kMaxFileSize) {
    LogEvent(kSeverityError, kCategoryConfig,
             "Invalid size (%lld) of the file %s", static_cast<long long>(size),
             path.cStr());
    return false;
  }
  FILE* input = stream;
  if (fromJournal) {
    input = OpenConfigBytes(journal.storage(), journal.storedLength());
    if (input == nullptr) return false;
  }
  // The token buffer holds the whole file and its terminator, so no token
  // can outgrow it; NextToken bounds its stores all the same.
  MwData scratch;
  bool ok = scratch.reserve(static_cast<uint32_t>(size) + 1);
  if (ok) {
    TLockGuard guard(lock);
    Clear();
    ConfigInput in(input);
    ok = ReadStanzas(in, scratch.storage(), scratch.capacity());
    // A read error is not the end of the file: a cut copy must not pass for
    // the whole file.
    if (in.Failed()) ok = false;
    if (ok) {
      stamp = std::max(status.modified, journalStamp);
    }
  }
  if (fromJournal) std::fclose(input);
  return ok;
}

std::string ConfigFile::JournalPath() const {
  return std::string(path.cStr()) + ".journal";
}

bool ConfigFile::LoadJournal(MwData& content, int64_t* modified) const {
  const std::string journal = JournalPath();
  if (!ReadConfigJournal(journal.c_str(), content,
                         kMaxFileSize + kJournalTrailerSize, modified)) {
    return false;
  }
  const uint32_t stored = content.storedLength();
  if (stored < kJournalTrailerSize) return false;
  const uint32_t length = stored - kJournalTrailerSize;
  const char* trailer = content.storage() + length;
  if (std::memcmp(trailer + 8, kJournalMagic, kJournalMagicSize) != 0) {
    return false;
  }
  uint64_t declared = 0;
  for (int i = 7; i >= 0; --i) {
    declared = (declared << 8) | static_cast<unsigned char>(trailer[i]);
  }
  if (declared != length || length > kMaxFileSize) return false;
  return content.setLength(length) == length;
}

bool ConfigFile::ReadStanzas(ConfigInput& in, char* buffer,
                             uint32_t bufferSize) {
  uint32_t length = 0;
  uint32_t tokenLine = 0;
  // The next token in token mode, noting the line it begins on.
  auto next = [&](uint32_t* lengthOut) {
    tokenLine = in.Line();
    return NextToken(in, buffer, bufferSize, false, lengthOut);
  };
  auto broken = [&] {
    stoppedLine = tokenLine;
    return false;
  };
  for (;;) {
    ConfigToken t;
    do {
      t = next(&length);
    } while (t == ConfigToken::EndOfLine);
    if (t == ConfigToken::EndOfFile) return true;
    if (t != ConfigToken::Header) return broken();
    MwText stanzaName(length < kNameLimit ? buffer : nullptr);
    if (next(nullptr) != ConfigToken::EndOfLine) return broken();
    AttributeList attributes;
    t = next(&length);
    while (t == ConfigToken::AttributeName) {
      MwText attributeName(length < kNameLimit ? buffer : nullptr);
      if (next(nullptr) != ConfigToken::Equals) return broken();
      NextToken(in, buffer, bufferSize, true);
      attributes.Add(attributeName.cStr(), buffer);
      t = next(&length);
    }
    if (t != ConfigToken::EndOfLine && t != ConfigToken::EndOfFile) {
      return broken();
    }
    AddStanza(new Stanza(stanzaName.cStr(), attributes), false);
    if (t == ConfigToken::EndOfFile) return true;
  }
}

uint32_t ConfigFile::StoppedLine() {
  TLockGuard guard(lock);
  return stoppedLine;
}

bool ConfigFile::Write(bool merge) {
  if (merge) return WriteMerged();
  FILE* stream = OpenLocked(OpenConfigForWriting, path, true);
  if (stream == nullptr) return false;
  const bool ok = WriteLocked(ConfigFileDescriptor(stream));
  return CloseLocked(stream) && ok;
}

bool ConfigFile::WriteLocked(int fd) {
  // The whole content is prepared first: nothing reaches the file unless
  // all of it can.
  MwData image;
  {
    BufferOutput out(image);
    TLockGuard guard(lock);
    for (StanzaCursor c(stanzas); !c.AtEnd(); c.Next()) {
      if (!c.Current()->WriteTo(out)) return false;
    }
  }
  const uint32_t length = image.storedLength();
  // A file that Read refuses would stop every later request; the file keeps
  // the content it has instead.
  if (length > kMaxFileSize) {
    LogEvent(kSeverityError, kCategoryConfig,
             "Invalid size (%lld) of the file %s",
             static_cast<long long>(length), path.cStr());
    return false;
  }

  // The new content goes first into the journal, complete with its trailer
  // and synced, then over the file, and the journal goes last: a process
  // killed at any point (web servers kill CGI programs on time-out) leaves
  // a whole file, or a complete journal that readers take instead. The
  // journal of a writer killed before it removed one is copied over the
  // file first, since writing the new journal destroys it.
  //
  // The journal is written beside the file (its path with ".journal"
  // appended) and the file is then overwritten in place, rather than a new
  // file written and renamed over it, because a rename needs a directory
  // the web server's user may create files in (the journal alone is
  // skipped where it may not) and swaps the file under the whole-file
  // locks that other processes hold or wait for on the old one.
  const std::string journal = JournalPath();
  {
    MwData left;
    int64_t unused;
    if (LoadJournal(left, &unused)) {
      if (!PutContent(fd, left)) return false;
      // A journal that stays behind is replaced just below.
      (void)RemoveConfigJournal(journal.c_str());
    }
  }
  char trailer[kJournalTrailerSize];
  uint64_t size = length;
  for (int i = 0; i < 8; ++i) {
    trailer[i] = static_cast<char>(size & 0xFF);
    size >>= 8;
  }
  std::memcpy(trailer + 8, kJournalMagic, kJournalMagicSize);
  MwData record;
  if (record.assign(image.storage(), length, length + kJournalTrailerSize) !=
      length) {
    return false;
  }
  record.replace(length, 0, trailer, kJournalTrailerSize);
  if (record.storedLength() != length + kJournalTrailerSize) return false;
  const int journaled = WriteConfigJournal(journal.c_str(), record.storage(),
                                           length + kJournalTrailerSize);
  if (journaled == -1 && JournalNotAllowed(errno)) {
    // Installations that let the web server's user write clients.ini but
    // not create files beside it keep saving, through the single write
    // alone: its window is one system call.
    return PutContent(fd, image);
  }
  if (journaled != 0) {
    if (journaled == -1) {
      LogError("could not open file", errno, MwText(journal.c_str()));
    }
    // Readers ignore a journal that is not complete; it goes all the same.
    (void)RemoveConfigJournal(journal.c_str());
    return false;
  }
  if (!PutContent(fd, image)) return false;
  // The file and a journal left behind hold the same content.
  (void)RemoveConfigJournal(journal.c_str());
  return true;
}

bool ConfigFile::PutContent(int fd, MwData& content) {
  // The content goes over the old one in a single write and the file is cut
  // to its length afterwards; emptying the file first would leave an empty
  // or cut file. Where the old content is longer, the byte 0x1A, which ends
  // the file for the reader, follows the new content in the same write, so
  // that even a file left uncut reads as the new content.
  const uint32_t length = content.storedLength();
  ConfigFileStatus status;
  const bool longer = !GetConfigFileStatus(fd, &status) || status.size > length;
  if (longer) {
    BufferOutput out(content);
    if (!out.PutByte(ConfigInput::kEndOfFileByte)) return false;
  }
  if (!WriteConfigBytes(fd, content.storage(), content.storedLength())) {
    return false;
  }
  if (!ResizeConfigFile(fd, static_cast<int32_t>(length))) {
    LogError("could not change size of the file", errno, path);
    return false;
  }
  return SyncConfigFile(fd);
}

bool ConfigFile::UpdateOnDisk(
    const std::function<bool(ConfigFile& disk)>& change) {
  // One descriptor and one exclusive lock from before the read until after
  // the write: a second lock taken for the write would let another process
  // save between the two, and its change would be overwritten.
  FILE* stream = OpenLocked(OpenConfigForUpdate, path, true);
  if (stream == nullptr) return false;
  const int fd = ConfigFileDescriptor(stream);
  ConfigFile disk(path.cStr(), indexName.cStr());
  const bool ok =
      disk.ReadLocked(stream, fd) && change(disk) && disk.WriteLocked(fd);
  CloseLocked(stream);
  return ok;
}

Stanza* ConfigFile::FindStanza(const MwText& name) {
  TLockGuard guard(lock);
  for (StanzaCursor c(stanzas); !c.AtEnd(); c.Next()) {
    if (c.Current()->NameIs(name)) return c.Current();
  }
  return nullptr;
}

bool ConfigFile::AddStanza(Stanza* stanza, bool listInIndex) {
  TLockGuard guard(lock);
  stanzas.Append(stanza);
  if (listInIndex) {
    Stanza* index = FindStanza(indexName);
    if (index != nullptr && !index->Has(stanza->Name().cStr())) {
      index->Add(stanza->Name().cStr(), "");
    }
  }
  return true;
}

void ConfigFile::Clear() {
  TLockGuard guard(lock);
  for (StanzaCursor c(stanzas); !c.AtEnd(); c.Next()) delete c.Current();
  stanzas.RemoveAll();
}

Stanza* ConfigFile::StanzaAt(int i) {
  TLockGuard guard(lock);
  if (i < 0) return nullptr;
  for (StanzaCursor c(stanzas); !c.AtEnd(); c.Next()) {
    if (i-- == 0) return c.Current();
  }
  return nullptr;
}

int64_t ConfigFile::FileStamp() {
  // A refused lock gives 0 without a message.
  FILE* stream = OpenLocked(OpenConfigForReading, path, false, false);
  if (stream == nullptr) return 0;
  ConfigFileStatus status;
  int64_t result = GetConfigFileStatus(ConfigFileDescriptor(stream), &status)
                       ? status.modified
                       : 0;
  // A complete journal is the content readers get: its time counts too, or
  // a reader holding the old content would not see that it changed.
  MwData journal;
  int64_t journalStamp = 0;
  if (result != 0 && LoadJournal(journal, &journalStamp)) {
    result = std::max(result, journalStamp);
  }
  CloseLocked(stream);
  return result;
}

int64_t ConfigFile::LoadedStamp() {
  TLockGuard guard(lock);
  return stamp;
}
