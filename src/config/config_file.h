#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "config/config_input.h"
#include "config/lists.h"
#include "config/stanza.h"
#include "runtime/t_lock.h"
#include "wire/mw_data.h"
#include "wire/mw_text.h"

// Why a read of a configuration file failed.
enum class ConfigReadCode {
  kOk,
  kOpen,        // the file could not be opened (nor a link in its place)
  kStatus,      // its status could not be had
  kNotRegular,  // a directory, FIFO or device in its place
  kLock,        // the shared whole-file lock was refused
  kSize,        // empty, or larger than ConfigFile::kMaxFileSize
  kMemory,      // no memory for the content
  kSyntax,      // the syntax is wrong at `line`
  kInput,       // the stream failed before its end
};

// What a read of a configuration file came to (ConfigFile::ReadQuietly).
struct ConfigReadResult {
  ConfigReadCode code = ConfigReadCode::kOk;
  // kSyntax: the line of the token at which the syntax went wrong; 0
  // otherwise.
  uint32_t line = 0;
  // The entry that ConfigFile::Read logs for this failure, such as
  // "[No such file or directory] could not open file /etc/x/clients.ini" or
  // "Invalid size (0) of the file /etc/x/clients.ini". Empty on success and
  // for the failures that Read leaves unlogged: kMemory, kSyntax, kInput.
  std::string message;
  // The content came from a complete journal that stands for the file
  // (kPreimageJournalMagic): its lines are those of the journal.
  bool fromJournal = false;

  bool Ok() const { return code == ConfigReadCode::kOk; }
};

// The stanzas of one configuration file, moved between memory and disk.
// Read loads the whole file under a shared whole-file lock; Write replaces
// it under an exclusive one. The file owns its stanzas, which keep the
// lines they were read from (Stanza::Line, Attribute::Line). Failures to
// open, lock, measure or resize the file are logged (ERROR, CONFIG).
//
// Every write prepares the whole file in memory and puts it on disk with
// one write, so that a writer killed at any point leaves either the old or
// the new content readable, never a cut file. The merged savings hold the
// exclusive lock from before they read the disk copy until after they have
// written it back, so that what another process saves meanwhile is kept.
//
// Lock order: the whole-file lock, then this object's lock, then a stanza's
// lock.
//
// Its parts: the locked reading and writing with the journal in
// config_file.cc, the index stanza and the merged savings in
// config_file_index.cc. It reads with the lexer of config_input.h.
class ConfigFile {
 public:
  // Values are stored up to this many bytes; the rest of the line is
  // skipped.
  static constexpr uint32_t kValueStoreLimit = 4095;
  // Stanza and attribute names this long or longer are read as empty.
  static constexpr uint32_t kNameLimit = 255;
  // The largest file that Read accepts, in bytes on disk.
  static constexpr int64_t kMaxFileSize = 131072;
  // A writer first puts the new content into the journal, the file named
  // by the path with ".journal" appended, with what the file held before
  // (its pre-image): the content, the pre-image, then the content's length,
  // the file's length before and the pre-image's length, each as 8 bytes
  // (least significant first), then kPreimageJournalMagic, which marks the
  // journal complete. The pre-image is the whole file, or where the file
  // exceeded kMaxFileSize, as much of it as the write covers. Only then is the
  // file overwritten, and the journal removed after it.
  //
  // A complete journal stands for the file while the file holds its
  // pre-image or what a write of its content cut short leaves of the two:
  // readers take its content instead of the file's, and the next writer
  // first copies it over the file. A journal whose content the file holds
  // is spent, and the next writer removes it. A file that is neither was
  // changed by hand after the journal was left behind: the file stands,
  // and the next writer moves the journal to the name with ".stale"
  // appended, replacing an older one, and logs it. A journal that is not
  // complete, or whose content exceeds kMaxFileSize, is ignored.
  static constexpr char kPreimageJournalMagic[9] = "MWJRNL2\n";
  // The journals of earlier versions end in these 8 bytes instead: the
  // content, its length as 8 bytes, then kJournalMagic. With no pre-image to
  // tell a file changed by hand from one that a write left mixed, such a
  // journal stands for the file unless the file holds its content, as it always
  // did.
  static constexpr char kJournalMagic[9] = "MWJRNL\x1A\n";

  // A null path leaves both texts empty.
  ConfigFile(const char* path, const char* indexName);
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;
  // Destroys every stanza.
  virtual ~ConfigFile();

  // Replaces the stanzas held by the file's. A failure before the file's
  // size is checked leaves the stanzas held; a syntax or read error leaves
  // the stanzas completed before it (and logs nothing). Records the file's
  // stamp on success. Logs the message of a failure (ConfigReadResult).
  [[nodiscard]] bool Read();
  // Read without the log: what it came to, with the reason of a failure,
  // for a caller that reports it itself.
  [[nodiscard]] ConfigReadResult ReadQuietly();
  // The line of the token at which the last Read found the syntax wrong; 0
  // when it found no syntax error (or stopped before reading the syntax).
  uint32_t StoppedLine();
  // merge false: replaces the file by the stanzas held, creating it when
  // missing. False when it cannot be opened, locked or resized, when the
  // content would exceed kMaxFileSize (which Read refuses; the file is left
  // as it was), when the journal cannot be created, written or synced (the
  // file is left as it was), or when the bytes cannot be written or synced.
  // merge true: merges the stanzas that the index lists into the current
  // disk copy and writes that; never creates the file, and changes nothing
  // of this object.
  [[nodiscard]] bool Write(bool merge);
  // The first stanza whose name matches (ASCII case ignored), or null.
  Stanza* FindStanza(const MwText& name);
  // Takes ownership and appends. With listInIndex, the index stanza (when
  // there is one) gets an entry of the stanza's name unless it has one.
  // Always true. REQUIRES: stanza is not null.
  bool AddStanza(Stanza* stanza, bool listInIndex);
  // Destroys every stanza.
  void Clear();
  // The stanza at 0-based position i in list order, or null.
  Stanza* StanzaAt(int i);
  // The modification time of the file on disk now (seconds since 1970); 0
  // when it cannot be had.
  int64_t FileStamp();
  // The stamp recorded by the last successful Read; 0 before.
  int64_t LoadedStamp();

  // Appends an empty index stanza when there is none. Always true.
  bool EnsureIndexStanza();
  // The number of entries of the index stanza; 0 without one.
  uint32_t IndexCount();
  // The name of index entry i; false when there is no such entry.
  bool IndexName(uint32_t i, MwText& out);
  // The stanza named by index entry i, or null.
  Stanza* IndexedStanza(uint32_t i);
  // Carries the indexed stanzas of source into this file: the index takes
  // source's entries, existing stanzas merge their attributes, missing ones
  // are copied. False, with nothing changed, when either lacks the index.
  [[nodiscard]] bool MergeFrom(ConfigFile& source);
  // Writes the stanza of that name from memory into the current disk copy,
  // replacing the disk stanza's attributes; a stanza new on disk also
  // brings memory's index entries. Never creates the file. The exclusive
  // whole-file lock is held from the read of the disk copy to its write.
  [[nodiscard]] bool SaveStanza(const char* name);

  const MwText& Path() const { return path; }

 private:
  // Step by step the stanzas of the file, each added when complete. True
  // when the end of the file is reached without a syntax error; otherwise
  // stoppedLine names the line of the token that broke it.
  bool ReadStanzas(ConfigInput& in, char* buffer, uint32_t bufferSize);
  // Read's work on a stream that the caller has opened and locked: checks
  // the size, then replaces the stanzas held by the file's. The stamp is
  // what FileStamp would give, taken through fd: the caller's lock keeps
  // writers out until it is let go. Logs nothing.
  ConfigReadResult ReadLocked(FILE* stream, int fd);
  // Puts the stanzas held, in file syntax, as the whole content of the file
  // behind fd, which the caller has opened and locked exclusively; first
  // settles a complete journal left behind (copied over the file, removed
  // or set aside), then writes the journal of the new content. A failure
  // after the journal is complete leaves it for the readers and the next
  // writer.
  bool WriteLocked(int fd);
  // Puts content (which may gain a byte) over the file behind fd: one
  // write, cut, sync.
  bool PutContent(int fd, MwData& content);
  // The path of the journal.
  std::string JournalPath() const;
  // What a complete journal is to the file behind fd, whose bytes are read
  // through fd. Unless kNone, content gets the journal's content and
  // *modified the journal's modification time.
  enum class JournalFit {
    kNone,    // no complete journal
    kSpent,   // the file holds the journal's content
    kStands,  // the file holds the pre-image or a cut-short write of it
    kStale,   // the file was changed since: it stands, not the journal
  };
  JournalFit CheckJournal(int fd, MwData& content, int64_t* modified) const;
  // Moves a stale journal to its ".stale" name and logs it.
  void SetJournalAside() const;
  // The journal of image over the file behind fd as it is now; false when
  // the file cannot be read.
  bool MakeJournal(int fd, const MwData& image, MwData& record) const;
  // Opens the existing file for update and, under one exclusive whole-file
  // lock, reads the disk copy into a temporary object, lets change alter it
  // (change returns false to write nothing) and writes it back.
  bool UpdateOnDisk(const std::function<bool(ConfigFile& disk)>& change);
  // Write(true): merges the indexed stanzas into the disk copy.
  bool WriteMerged();

  MwText path;
  MwText indexName;
  int64_t stamp = 0;         // modification time recorded by the last Read
  uint32_t stoppedLine = 0;  // where the last Read met a syntax error
  Lists<Stanza*> stanzas;    // owned
  TLock lock;                // guards stamp, stoppedLine and stanzas
};
