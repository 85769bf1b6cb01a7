#include "config/config_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "config/attribute_list.h"
#include "config/config_output.h"
#include "config/config_platform.h"
#include "log/event_log.h"
#include "runtime/whole_file_lock.h"
#include "wire/mw_data.h"

namespace {

using StanzaCursor = ListIterators<Stanza*>;

// The journal's trailers: the content's length and the magic in the first
// form; the content's, the old file's and the pre-image's lengths and the
// magic in the form with the pre-image.
constexpr uint32_t kFirstTrailerSize = 16;
constexpr uint32_t kTrailerSize = 32;
constexpr uint32_t kMagicSize = 8;
// The longest pre-image: a file that Read accepts, or the part of a larger
// one that a write covers (the content and the end byte).
constexpr uint32_t kMaxPreimage = ConfigFile::kMaxFileSize + 1;

uint64_t GetLength(const char* at) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) {
    value = (value << 8) | static_cast<unsigned char>(at[i]);
  }
  return value;
}

void PutLength(char* at, uint64_t value) {
  for (int i = 0; i < 8; ++i) {
    at[i] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
}

// A complete journal, pointing into the bytes read from it.
struct JournalView {
  const char* content = nullptr;
  uint32_t contentLength = 0;
  bool hasPreimage = false;  // false for the first form
  const char* preimage = nullptr;
  uint32_t preimageLength = 0;
  uint64_t oldSize = 0;  // the file's length before the write
};

// Finds the parts of a complete journal of either form in bytes; false
// when it is not complete or its content exceeds kMaxFileSize.
bool ParseJournal(const MwData& bytes, JournalView* out) {
  const char* at = bytes.storage();
  const uint32_t stored = bytes.storedLength();
  if (stored >= kTrailerSize &&
      std::memcmp(at + stored - kMagicSize, ConfigFile::kPreimageJournalMagic,
                  kMagicSize) == 0) {
    const char* trailer = at + stored - kTrailerSize;
    const uint64_t length = GetLength(trailer);
    const uint64_t oldSize = GetLength(trailer + 8);
    const uint64_t preimage = GetLength(trailer + 16);
    // A pre-image is the whole old file, or at least what the write covers.
    if (length > ConfigFile::kMaxFileSize || preimage > kMaxPreimage ||
        preimage > oldSize || (preimage != oldSize && preimage < length + 1) ||
        length + preimage + kTrailerSize != stored) {
      return false;
    }
    out->content = at;
    out->contentLength = static_cast<uint32_t>(length);
    out->hasPreimage = true;
    out->preimage = at + length;
    out->preimageLength = static_cast<uint32_t>(preimage);
    out->oldSize = oldSize;
    return true;
  }
  if (stored < kFirstTrailerSize ||
      std::memcmp(at + stored - kMagicSize, ConfigFile::kJournalMagic,
                  kMagicSize) != 0) {
    return false;
  }
  const uint64_t length = GetLength(at + stored - kFirstTrailerSize);
  if (length > ConfigFile::kMaxFileSize ||
      length + kFirstTrailerSize != stored) {
    return false;
  }
  out->content = at;
  out->contentLength = static_cast<uint32_t>(length);
  return true;
}

// The bytes that a write of the journal's content puts over the file: the
// content, and the end byte where the old file was longer (PutContent).
uint32_t WrittenLength(const JournalView& journal) {
  return journal.contentLength +
         (journal.oldSize > journal.contentLength ? 1 : 0);
}

// Whether a file of size bytes, whose first bytes are head, may be what a
// write of the journal's content left of its pre-image when cut short:
// every byte the one written or the one before, and the length the
// content's once cut, or from the old one up to where the write reached.
// Bytes past both the write and a pre-image cut to it are not known.
bool LeftByTheWrite(const JournalView& journal, const std::string& head,
                    int64_t size) {
  const uint64_t written = WrittenLength(journal);
  const uint64_t length = static_cast<uint64_t>(size);
  if (size < 0 || (length != journal.contentLength &&
                   (length < journal.oldSize ||
                    length > std::max(journal.oldSize, written)))) {
    return false;
  }
  for (uint32_t i = 0; i < head.size(); ++i) {
    const char byte = head[i];
    const bool fromWrite =
        i < written &&
        byte == (i < journal.contentLength ? journal.content[i]
                                           : ConfigInput::kEndOfFileByte);
    const bool fromBefore =
        i < journal.preimageLength && byte == journal.preimage[i];
    if (!fromWrite && !fromBefore) return false;
  }
  return true;
}

// The directory refuses new files: no permission, or a read-only mount.
bool JournalNotAllowed(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// "[<system message>] <what> <path>".
std::string SystemFault(const char* what, int err, const MwText& path) {
  return std::string("[") + std::strerror(err) + "] " + what + " " +
         path.cStr();
}

// The size that Read refuses, which a write must not leave either.
std::string SizeFault(int64_t size, const MwText& path) {
  return "Invalid size (" + std::to_string(size) + ") of the file " +
         path.cStr();
}

// A failure with the entry that Read logs for it.
ConfigReadResult Failure(ConfigReadCode code, std::string message) {
  ConfigReadResult result;
  result.code = code;
  result.message = std::move(message);
  return result;
}

// Logs an entry (ERROR, CONFIG). It is an argument, never the format, so
// that no path or message can be read as conversions.
void LogEntry(const std::string& entry) {
  LogEvent(kSeverityError, kCategoryConfig, "%s", entry.c_str());
}

// Logs the entry of a failure that has one.
void LogFailure(const ConfigReadResult& result) {
  if (!result.message.empty()) LogEntry(result.message);
}

void LogError(const char* what, int err, const MwText& path) {
  LogEntry(SystemFault(what, err, path));
}

// Opens the file at path with open and takes the whole-file lock on it;
// null, with the reason in *why, when either fails. Only a regular file is
// taken: a link in its place (which would let whoever may write the
// directory point the file elsewhere), a FIFO or a device is refused before
// anything reads or locks it.
FILE* OpenLocked(FILE* (*open)(const char*), const MwText& path, bool exclusive,
                 ConfigReadResult* why) {
  FILE* stream = open(path.cStr());
  if (stream == nullptr) {
    const int err = errno;
#ifdef ELOOP
    if (err == ELOOP) {
      *why = Failure(
          ConfigReadCode::kOpen,
          SystemFault("could not open file (a symbolic link is not followed)",
                      err, path));
      return nullptr;
    }
#endif
    *why = Failure(ConfigReadCode::kOpen,
                   SystemFault("could not open file", err, path));
    return nullptr;
  }
  ConfigFileStatus status;
  if (!GetConfigFileStatus(ConfigFileDescriptor(stream), &status)) {
    *why = Failure(
        ConfigReadCode::kStatus,
        SystemFault("cannot retrieve file status data for", errno, path));
    std::fclose(stream);
    return nullptr;
  }
  if (!status.regular) {
    *why = Failure(
        ConfigReadCode::kNotRegular,
        std::string("[not a regular file] could not open file ") + path.cStr());
    std::fclose(stream);
    return nullptr;
  }
  if (!LockWholeFile(ConfigFileDescriptor(stream), exclusive)) {
    *why = Failure(ConfigReadCode::kLock,
                   SystemFault("could not lock file", errno, path));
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
  const ConfigReadResult result = ReadQuietly();
  LogFailure(result);
  return result.Ok();
}

ConfigReadResult ConfigFile::ReadQuietly() {
  {
    TLockGuard guard(lock);
    stoppedLine = 0;
  }
  ConfigReadResult result;
  FILE* stream = OpenLocked(OpenConfigForReading, path, false, &result);
  if (stream == nullptr) return result;
  result = ReadLocked(stream, ConfigFileDescriptor(stream));
  CloseLocked(stream);
  return result;
}

ConfigReadResult ConfigFile::ReadLocked(FILE* stream, int fd) {
  ConfigFileStatus status;
  if (!GetConfigFileStatus(fd, &status)) {
    return Failure(
        ConfigReadCode::kStatus,
        SystemFault("cannot retrieve file status data for", errno, path));
  }
  // A complete journal holds what a writer killed while overwriting the
  // file was putting there; while the file shows that write (or none of
  // it), it stands for the file until the next writer copies it over.
  MwData journal;
  int64_t journalStamp = 0;
  const bool fromJournal =
      CheckJournal(fd, journal, &journalStamp) == JournalFit::kStands;
  const int64_t size = fromJournal ? journal.storedLength() : status.size;
  if (size <= 0 || size > kMaxFileSize) {
    return Failure(ConfigReadCode::kSize, SizeFault(size, path));
  }
  ConfigReadResult result;
  result.fromJournal = fromJournal;
  FILE* input = stream;
  if (fromJournal) {
    input = OpenConfigBytes(journal.storage(), journal.storedLength());
    if (input == nullptr) {
      result.code = ConfigReadCode::kMemory;
      return result;
    }
  }
  // The token buffer holds the whole file and its terminator, so no token
  // can outgrow it; NextToken bounds its stores all the same.
  MwData scratch;
  if (!scratch.reserve(static_cast<uint32_t>(size) + 1)) {
    result.code = ConfigReadCode::kMemory;
  } else {
    TLockGuard guard(lock);
    Clear();
    ConfigInput in(input);
    if (!ReadStanzas(in, scratch.storage(), scratch.capacity())) {
      result.code = ConfigReadCode::kSyntax;
      result.line = stoppedLine;
    } else if (in.Failed()) {
      // A read error is not the end of the file: a cut copy must not pass
      // for the whole file.
      result.code = ConfigReadCode::kInput;
    } else {
      stamp = fromJournal ? std::max(status.modified, journalStamp)
                          : status.modified;
    }
  }
  if (fromJournal) std::fclose(input);
  return result;
}

std::string ConfigFile::JournalPath() const {
  return std::string(path.cStr()) + ".journal";
}

ConfigFile::JournalFit ConfigFile::CheckJournal(int fd, MwData& content,
                                                int64_t* modified) const {
  const std::string path = JournalPath();
  MwData bytes;
  int64_t journalStamp = 0;
  JournalView journal;
  if (!ReadConfigJournal(path.c_str(), bytes,
                         kMaxFileSize + kMaxPreimage + kTrailerSize,
                         &journalStamp) ||
      !ParseJournal(bytes, &journal)) {
    return JournalFit::kNone;
  }
  // The file's bytes that the write or the pre-image covers tell which.
  // A file that cannot be read cannot tell: the journal stands, as it did.
  JournalFit fit = JournalFit::kStands;
  ConfigFileStatus status;
  if (GetConfigFileStatus(fd, &status) && status.size >= 0) {
    const uint64_t covered =
        std::max<uint64_t>(WrittenLength(journal), journal.preimageLength);
    std::string head(static_cast<size_t>(std::min<uint64_t>(
                         static_cast<uint64_t>(status.size), covered)),
                     '\0');
    const int got =
        ReadConfigBytes(fd, head.data(), static_cast<uint32_t>(head.size()));
    if (got >= 0 && static_cast<size_t>(got) == head.size()) {
      if (status.size == journal.contentLength &&
          std::memcmp(head.data(), journal.content, journal.contentLength) ==
              0) {
        fit = JournalFit::kSpent;
      } else if (journal.hasPreimage &&
                 !LeftByTheWrite(journal, head, status.size)) {
        fit = JournalFit::kStale;
      }
    }
  }
  if (content.assign(journal.content, journal.contentLength) !=
      journal.contentLength) {
    return JournalFit::kNone;
  }
  *modified = journalStamp;
  return fit;
}

void ConfigFile::SetJournalAside() const {
  const std::string journal = JournalPath();
  const std::string aside = journal + ".stale";
  if (!RenameConfigJournal(journal.c_str(), aside.c_str())) {
    // The new journal takes its name all the same.
    LogError("could not set aside the stale journal", errno,
             MwText(journal.c_str()));
    return;
  }
  LogEvent(kSeverityError, kCategoryConfig,
           "The file %s was changed after a save left its journal: the file "
           "is kept, and the journal set aside as %s",
           path.cStr(), aside.c_str());
}

bool ConfigFile::MakeJournal(int fd, const MwData& image,
                             MwData& record) const {
  const uint32_t length = image.storedLength();
  ConfigFileStatus status;
  if (!GetConfigFileStatus(fd, &status) || status.size < 0) {
    LogError("cannot retrieve file status data for", errno, path);
    return false;
  }
  const uint64_t oldSize = static_cast<uint64_t>(status.size);
  // A file that Read refuses for its size keeps what the write covers.
  const uint32_t preimage = oldSize <= static_cast<uint64_t>(kMaxFileSize)
                                ? static_cast<uint32_t>(oldSize)
                                : length + 1;
  const uint32_t total = length + preimage + kTrailerSize;
  if (!record.reserve(total)) return false;
  // An empty image has no storage to copy from.
  if (length != 0) std::memcpy(record.storage(), image.storage(), length);
  const int got = ReadConfigBytes(fd, record.storage() + length, preimage);
  if (got < 0 || static_cast<uint32_t>(got) != preimage) {
    if (got < 0) LogError("could not read file", errno, path);
    return false;
  }
  char* trailer = record.storage() + length + preimage;
  PutLength(trailer, length);
  PutLength(trailer + 8, oldSize);
  PutLength(trailer + 16, preimage);
  std::memcpy(trailer + 24, kPreimageJournalMagic, kMagicSize);
  return record.setLength(total) == total;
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
    const uint32_t stanzaLine = tokenLine;
    if (next(nullptr) != ConfigToken::EndOfLine) return broken();
    AttributeList attributes;
    t = next(&length);
    while (t == ConfigToken::AttributeName) {
      MwText attributeName(length < kNameLimit ? buffer : nullptr);
      const uint32_t attributeLine = tokenLine;
      if (next(nullptr) != ConfigToken::Equals) return broken();
      NextToken(in, buffer, bufferSize, true);
      attributes.Add(attributeName.cStr(), buffer, attributeLine);
      t = next(&length);
    }
    if (t != ConfigToken::EndOfLine && t != ConfigToken::EndOfFile) {
      return broken();
    }
    AddStanza(new Stanza(stanzaName.cStr(), attributes, stanzaLine), false);
    if (t == ConfigToken::EndOfFile) return true;
  }
}

uint32_t ConfigFile::StoppedLine() {
  TLockGuard guard(lock);
  return stoppedLine;
}

bool ConfigFile::Write(bool merge) {
  if (merge) return WriteMerged();
  ConfigReadResult why;
  FILE* stream = OpenLocked(OpenConfigForWriting, path, true, &why);
  if (stream == nullptr) {
    LogFailure(why);
    return false;
  }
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
    LogEntry(SizeFault(length, path));
    return false;
  }

  // The new content goes first into the journal, complete with its trailer
  // and synced, then over the file, and the journal goes last: a process
  // killed at any point (web servers kill CGI programs on time-out) leaves
  // a whole file, or a complete journal that readers take instead. The
  // journal keeps the file's old content too, so that it is taken only
  // while the file still shows the old content or the cut-short write.
  //
  // The journal is written beside the file (its path with ".journal"
  // appended) and the file is then overwritten in place, rather than a new
  // file written and renamed over it, because a rename needs a directory
  // the web server's user may create files in (the journal alone is
  // skipped where it may not) and swaps the file under the whole-file
  // locks that other processes hold or wait for on the old one.
  //
  // A journal left behind is settled first, since writing the new one
  // destroys it: one that stands is the only whole copy of its content and
  // goes over the file; one that the file no longer matches (changed by
  // hand since) is set aside for the administrator, and the file stands.
  const std::string journal = JournalPath();
  {
    MwData left;
    int64_t unused;
    switch (CheckJournal(fd, left, &unused)) {
      case JournalFit::kStands:
        if (!PutContent(fd, left)) return false;
        (void)RemoveConfigJournal(journal.c_str());
        break;
      case JournalFit::kSpent:
        (void)RemoveConfigJournal(journal.c_str());
        break;
      case JournalFit::kStale:
        SetJournalAside();
        break;
      case JournalFit::kNone:
        break;
    }
  }
  MwData record;
  if (!MakeJournal(fd, image, record)) return false;
  const int journaled = WriteConfigJournal(journal.c_str(), record.storage(),
                                           record.storedLength());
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
  ConfigReadResult why;
  FILE* stream = OpenLocked(OpenConfigForUpdate, path, true, &why);
  if (stream == nullptr) {
    LogFailure(why);
    return false;
  }
  const int fd = ConfigFileDescriptor(stream);
  ConfigFile disk(path.cStr(), indexName.cStr());
  why = disk.ReadLocked(stream, fd);
  LogFailure(why);
  const bool ok = why.Ok() && change(disk) && disk.WriteLocked(fd);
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
  ConfigReadResult why;
  FILE* stream = OpenLocked(OpenConfigForReading, path, false, &why);
  if (stream == nullptr) {
    // A refused lock gives 0 without a message.
    if (why.code != ConfigReadCode::kLock) LogFailure(why);
    return 0;
  }
  ConfigFileStatus status;
  int64_t result = GetConfigFileStatus(ConfigFileDescriptor(stream), &status)
                       ? status.modified
                       : 0;
  // A complete journal is the content readers get: its time counts too, or
  // a reader holding the old content would not see that it changed.
  MwData journal;
  int64_t journalStamp = 0;
  if (result != 0 && CheckJournal(ConfigFileDescriptor(stream), journal,
                                  &journalStamp) == JournalFit::kStands) {
    result = std::max(result, journalStamp);
  }
  CloseLocked(stream);
  return result;
}

int64_t ConfigFile::LoadedStamp() {
  TLockGuard guard(lock);
  return stamp;
}
