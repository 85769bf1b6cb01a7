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

// Stores token bytes, never past the buffer, and keeps them terminated.
class TokenBuffer {
 public:
  TokenBuffer(char* buffer, uint32_t size) : buffer(buffer), size(size) {
    buffer[0] = '\0';
  }
  void Put(int unit) {
    if (stored + 1 >= size) return;
    buffer[stored++] =
        unit == ConfigInput::kLineEnd
            ? '\n'
            : static_cast<char>(static_cast<unsigned char>(unit));
    buffer[stored] = '\0';
  }
  void Drop() {
    stored = 0;
    buffer[0] = '\0';
  }
  uint32_t Stored() const { return stored; }

 private:
  char* buffer;
  uint32_t size;
  uint32_t stored = 0;
};

// The byte that a backslash escape stands for, or -1 when the pair is not
// one of the three escapes.
int Unescaped(int unit) {
  switch (unit) {
    case 'r':
      return '\r';
    case 'n':
      return '\n';
    case '\\':
      return '\\';
    default:
      return -1;
  }
}

// The byte that ends a configuration file for the reader.
constexpr char kConfigEndOfFile = 0x1A;

// The journal's trailer: the content length as 8 bytes, then the magic.
constexpr uint32_t kJournalTrailerSize = 16;
constexpr uint32_t kJournalMagicSize = 8;

bool IsBlank(int unit) { return unit == ' ' || unit == '\t'; }

// The directory refuses new files: no permission, or a read-only mount.
bool JournalNotAllowed(int error) {
  return error == EACCES || error == EPERM || error == EROFS;
}

// After a backslash: "\r", "\n" and "\\" stand for CR, LF and one
// backslash. Before any other byte the backslash is kept; a byte that ends
// the token is given back so that it ends the token as usual, any other
// byte is kept too.
void PutEscaped(ConfigInput& in, TokenBuffer& token, bool (*endsToken)(int)) {
  int next = in.Get();
  if (Unescaped(next) != -1) {
    token.Put(Unescaped(next));
    return;
  }
  token.Put('\\');
  if (endsToken(next)) {
    in.Unget(next);
  } else {
    token.Put(next);
  }
}

bool EndsValue(int unit) {
  return unit == ConfigInput::kLineEnd || unit == ConfigInput::kEnd;
}

ConfigToken ReadValue(ConfigInput& in, TokenBuffer& token) {
  for (;;) {
    if (token.Stored() >= ConfigFile::kValueStoreLimit) {
      int unit;
      do {
        unit = in.Get();
      } while (!EndsValue(unit));
      break;
    }
    int unit = in.Get();
    if (EndsValue(unit)) break;
    if (unit == '\\') {
      PutEscaped(in, token, EndsValue);
    } else {
      token.Put(unit);
    }
  }
  return ConfigToken::AttributeValue;
}

bool EndsHeader(int unit) { return unit == ']' || unit == ConfigInput::kEnd; }

// From after "[" up to "]" (consumed) or the end of the file; line ends
// belong to the name.
ConfigToken ReadHeader(ConfigInput& in, TokenBuffer& token) {
  for (;;) {
    int unit = in.Get();
    if (EndsHeader(unit)) break;
    if (unit == '\\') {
      PutEscaped(in, token, EndsHeader);
    } else {
      token.Put(unit);
    }
  }
  return ConfigToken::Header;
}

bool EndsAttributeName(int unit) {
  return unit == ConfigInput::kLineEnd || unit == ';' || unit == '=' ||
         unit == '[';
}

// The bytes a backslash keeps in front of it when they end a name. "[" also
// ends a name but is no end byte here: "\[" keeps both.
bool EndsEscapedAttributeName(int unit) {
  return unit == ConfigInput::kEnd || unit == ConfigInput::kLineEnd ||
         unit == ';' || unit == '=';
}

ConfigToken ReadAttributeName(ConfigInput& in, TokenBuffer& token) {
  for (;;) {
    int unit = in.Get();
    if (unit == ConfigInput::kEnd) {
      token.Drop();
      return ConfigToken::EndOfFile;
    }
    if (EndsAttributeName(unit)) {
      in.Unget(unit);
      return ConfigToken::AttributeName;
    }
    if (unit == '\\') {
      PutEscaped(in, token, EndsEscapedAttributeName);
    } else {
      token.Put(unit);
    }
  }
}

void LogError(const char* format, int err, const MwText& path) {
  LogEvent(kSeverityError, kCategoryConfig, format, std::strerror(err),
           path.cStr());
}

// Opens the file at path with open and takes the whole-file lock on it;
// null, with the failure logged (a refused lock only when logLock), when
// either fails.
FILE* OpenLocked(FILE* (*open)(const char*), const MwText& path, bool exclusive,
                 bool logLock = true) {
  FILE* stream = open(path.cStr());
  if (stream == nullptr) {
    LogError("[%s] could not open file %s", errno, path);
    return nullptr;
  }
  if (!LockWholeFile(ConfigFileDescriptor(stream), exclusive)) {
    if (logLock) LogError("[%s] could not lock file %s", errno, path);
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

int ConfigInput::Get() {
  int unit = pushed;
  if (unit != kNone) {
    pushed = kNone;
  } else {
    unit = GetFromStream();
  }
  if (unit == kLineEnd) ++lineEnds;
  return unit;
}

int ConfigInput::GetFromStream() {
  if (ended) return kEnd;
  int c = std::fgetc(stream);
  if (c == EOF || c == kConfigEndOfFile) {
    ended = true;
    return kEnd;
  }
  if (c == '\n') return kLineEnd;
  if (c == '\r') {
    // One byte of look-ahead decides between a line end and a plain CR.
    int next = std::fgetc(stream);
    if (next == '\n') return kLineEnd;
    if (next != EOF) std::ungetc(next, stream);
  }
  return c;
}

void ConfigInput::Unget(int unit) {
  if (unit == kLineEnd) --lineEnds;
  pushed = unit;
}

bool ConfigInput::Failed() const { return std::ferror(stream) != 0; }

ConfigToken ConfigFile::NextToken(ConfigInput& in, char* buffer,
                                  uint32_t bufferSize, bool valueMode,
                                  uint32_t* length) {
  TokenBuffer token(buffer, bufferSize);
  ConfigToken kind;
  if (valueMode) {
    kind = ReadValue(in, token);
  } else {
    // "=" and the line end count as such only as the very first byte;
    // after blanks they end an empty attribute name.
    int unit = in.Get();
    if (unit == ConfigInput::kLineEnd) {
      kind = ConfigToken::EndOfLine;
    } else if (unit == '=') {
      kind = ConfigToken::Equals;
    } else if (unit == ConfigInput::kEnd) {
      kind = ConfigToken::EndOfFile;
    } else {
      while (IsBlank(unit)) unit = in.Get();
      if (unit == ';') {
        do {
          unit = in.Get();
        } while (unit != ConfigInput::kLineEnd && unit != ConfigInput::kEnd);
        kind = ConfigToken::EndOfLine;
      } else if (unit == '[') {
        kind = ReadHeader(in, token);
      } else if (unit == ConfigInput::kEnd) {
        kind = ConfigToken::EndOfFile;
      } else {
        in.Unget(unit);
        kind = ReadAttributeName(in, token);
      }
    }
  }
  if (length != nullptr) *length = token.Stored();
  return kind;
}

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
    LogError("[%s] cannot retrieve file status data for %s", errno, path);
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
  if (merge) {
    // Nothing of this object changes; its lock keeps its stanzas still while
    // they are merged into the disk copy.
    return UpdateOnDisk([this](ConfigFile& disk) {
      TLockGuard guard(lock);
      return disk.MergeFrom(*this);
    });
  }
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
      LogError("[%s] could not open file %s", errno, MwText(journal.c_str()));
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
    if (!out.PutByte(kConfigEndOfFile)) return false;
  }
  if (!WriteConfigBytes(fd, content.storage(), content.storedLength())) {
    return false;
  }
  if (!ChangeFileSize(fd, static_cast<int32_t>(length))) {
    LogError("[%s] could not change size of the file %s", errno, path);
    return false;
  }
  return SyncConfigFile(fd);
}

template <typename Change>
bool ConfigFile::UpdateOnDisk(Change change) {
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

bool ConfigFile::EnsureIndexStanza() {
  TLockGuard guard(lock);
  if (FindStanza(indexName) == nullptr) {
    AddStanza(new Stanza(indexName.cStr()), false);
  }
  return true;
}

uint32_t ConfigFile::IndexCount() {
  TLockGuard guard(lock);
  Stanza* index = FindStanza(indexName);
  return index != nullptr ? static_cast<uint32_t>(index->AttributeCount()) : 0;
}

bool ConfigFile::IndexName(uint32_t i, MwText& out) {
  TLockGuard guard(lock);
  Stanza* index = FindStanza(indexName);
  if (index == nullptr || i >= IndexCount()) return false;
  return index->NameAt(static_cast<int>(i), out);
}

Stanza* ConfigFile::IndexedStanza(uint32_t i) {
  TLockGuard guard(lock);
  MwText name;
  if (!IndexName(i, name)) return nullptr;
  return FindStanza(name);
}

bool ConfigFile::MergeFrom(ConfigFile& source) {
  TLockGuard guard(lock);
  Stanza* sourceIndex = source.FindStanza(indexName);
  Stanza* index = FindStanza(indexName);
  if (sourceIndex == nullptr || index == nullptr) return false;
  index->MergeAttributes(*sourceIndex);
  for (uint32_t i = 0; i < source.IndexCount(); ++i) {
    Stanza* from = source.IndexedStanza(i);
    if (from == nullptr) continue;
    Stanza* here = FindStanza(from->Name());
    if (here != nullptr) {
      here->MergeAttributes(*from);
    } else {
      AddStanza(new Stanza(*from), false);
    }
  }
  return true;
}

bool ConfigFile::SaveStanza(const char* name) {
  MwText wanted(name);
  return UpdateOnDisk([this, &wanted](ConfigFile& disk) {
    TLockGuard guard(lock);
    Stanza* onDisk = disk.FindStanza(wanted);
    Stanza* inMemory = FindStanza(wanted);
    if (onDisk != nullptr && inMemory != nullptr) {
      // A stanza whose lock another thread holds cannot be copied now;
      // writing the old disk copy would report a save that did not happen.
      return onDisk->ReplaceAttributes(*inMemory);
    }
    if (inMemory != nullptr) {
      Stanza* diskIndex = disk.FindStanza(indexName);
      Stanza* memoryIndex = FindStanza(indexName);
      if (diskIndex == nullptr || memoryIndex == nullptr) return false;
      diskIndex->MergeAttributes(*memoryIndex);
      disk.AddStanza(new Stanza(*inMemory), false);
    }
    return true;
  });
}
