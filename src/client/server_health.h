#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Host-wide memory of application servers that did not accept a connection,
// shared by every gateway process of the host through a small table in a
// memory-mapped file. A server whose connection failed is passed over in
// fail-over order for the client's retry period; then one request tries it
// again, and its result updates the mark. Entries are updated with atomic
// operations only: no lock is ever held, least of all across a connect.

// What the table says of a server.
enum class HealthVerdict {
  kUp,     // no mark, or the mark is stale: try it
  kDown,   // marked within the retry period, or another request probes it
  kProbe,  // the retry period is over and this request is the one to try it
};

// The logic on a table's bytes, wherever they are mapped. Times are
// milliseconds of the system's monotonic clock (MonotonicMilliseconds),
// which all processes share.
class HealthTable {
 public:
  static constexpr uint32_t kSlots = 1024;
  // How long one request holds the right to probe a server: a connect
  // attempt and a margin. A request that dies meanwhile holds it no longer.
  static constexpr uint64_t kProbeLeaseMs = 3000;

  // The size of a table's bytes.
  static size_t Size();
  // Writes an empty table. REQUIRES: Size() bytes, 8-byte aligned.
  static void Initialize(void* bytes);
  // True when the bytes have the table's size and header.
  static bool Valid(const void* bytes, size_t size);
  // The key of a server: its host (letter case aside) and port number.
  static uint64_t Key(const char* host, const char* port);

  // REQUIRES: Valid(bytes, Size()); the bytes outlive the object.
  explicit HealthTable(void* bytes);

  HealthVerdict consult(uint64_t key, uint64_t retryMs, uint64_t nowMs);
  // A connection attempt's result. False when a failure could not be
  // recorded because every slot holds another server.
  bool record(uint64_t key, bool connected, uint64_t nowMs);
  // When a connection to the server last failed; 0 when none has since the
  // last success (or ever).
  uint64_t failedAt(uint64_t key);

 private:
  struct Slot;
  Slot* find(uint64_t key, bool insert);

  Slot* slots_;
};

// A directory that may hold the table when MARBLEWICK_HEALTH_FILE is not
// set, and the table's name in it.
struct HealthDirectory {
  std::string path;
  std::string name;
  // Made (mode 0700) when missing. It is the last place tried: when it is
  // not the user's own, no table is kept at all.
  bool made = false;
};

// The places of the table, best first: the user's runtime directory
// (runtimeDir, from XDG_RUNTIME_DIR; null, empty or relative: none), then
// /run/user/UID, then the directory /dev/shm/mwcgi-UID. Only the last is
// in a folder that other users can write, so only there can another user
// take the name first. The first that is the user's own serves.
std::vector<HealthDirectory> HealthDirectories(const char* runtimeDir,
                                               uint64_t user);
// True for a directory that user owns and nobody else may enter or write:
// the table's name in it can be trusted.
bool IsPrivateDirectory(bool isDirectory, uint64_t owner, uint32_t mode,
                        uint64_t user);
// For tests: the folders that stand for /run/user and /dev/shm (null:
// those). The texts must outlive their use.
void setHealthRoots(const char* userRuntimeRoot, const char* sharedMemory);

// Where the table is kept, as the process's environment says at start-up:
// read once there (ReadHealthSettings) and handed to the table's holder.
struct HealthSettings {
  // MARBLEWICK_HEALTH_FILE is set: file is the table's path, and an empty
  // one turns the memory off for every client.
  bool fileSet = false;
  std::string file;
  // XDG_RUNTIME_DIR, empty when not set: the first of HealthDirectories()
  // on a POSIX system.
  std::string runtimeDir;
};

// The file a mapping was made from: the name it was opened by and which
// file that name led to then.
struct HealthFileIdentity {
  std::string path;
  uint64_t device = 0;
  uint64_t file = 0;
  uint64_t size = 0;
};

// The table's file mapped into this process. The file is the setting's, or
// the first of HealthDirectories() that is the user's own when that is not
// set. A missing file is created (mode 0600); a damaged one is replaced;
// one that cannot be used (another owner, other permissions, unreadable, in
// a directory that is not the user's own) leaves every server to be tried
// as if none were marked, and is logged once per process.
//
// A process that serves one request maps the table at the request's first
// look and lets it go at its end, so that nothing of it outlives the
// request. A long-lived one keeps the mapping between requests, and maps
// the file anew once its name leads to another file (a damaged table was
// replaced, the file was removed or renamed over) or the table's header no
// longer reads right: its marks then go on reaching the table that the
// other gateway processes read. It looks at the name at most once per
// kRecheckMs, and each time before it records a failure; a table that
// could not be used is tried again as often.
class HealthMapping {
 public:
  static constexpr uint64_t kRecheckMs = 1000;

  // Off (no table) until configured.
  HealthMapping() = default;
  ~HealthMapping();
  HealthMapping(const HealthMapping&) = delete;
  HealthMapping& operator=(const HealthMapping&) = delete;

  // Takes the settings, and whether the mapping is kept between requests;
  // a mapping held before is let go.
  void configure(HealthSettings settings, bool keep);
  // The table's bytes for the request under way, mapped when needed; null
  // when the memory is off or no table can be used. beforeMark: a failure
  // is about to be recorded, so a kept mapping's name is looked at first.
  void* table(bool beforeMark);
  // The request is over: a mapping that is not kept is let go.
  void endRequest();
  // Lets the mapping go now.
  void close();

 private:
  // A kept mapping whose name was looked at within kRecheckMs of now.
  bool recentlyChecked(uint64_t now) const;

  HealthSettings settings_;
  bool keep_ = false;
  // A mapping was tried (for this request when it is not kept).
  bool tried_ = false;
  void* bytes_ = nullptr;
  HealthFileIdentity identity_;
  // When a kept mapping's name was last looked at, or the table last tried.
  uint64_t checkedAt_ = 0;
};

// The table as one request uses it, through the process's mapping: the
// mapping is taken at the first consult or record and ended with the
// object (HealthMapping::endRequest).
class ServerHealth {
 public:
  // A retry period of 0, or no mapping, turns the memory off: nothing is
  // opened, every server is up, nothing is recorded.
  ServerHealth(uint64_t retryMs, HealthMapping* mapping);
  ~ServerHealth();
  ServerHealth(const ServerHealth&) = delete;
  ServerHealth& operator=(const ServerHealth&) = delete;

  HealthVerdict consult(const char* host, const char* port);
  // A table that is full logs that once per process.
  void record(const char* host, const char* port, bool connected);

 private:
  uint64_t retryMs_;
  HealthMapping* mapping_;
  bool used_ = false;
};

// The platform side: the settings from the process's environment; the
// table's file mapped for reading and writing as the settings say, with
// the file it is in *identity, or null (with the cause logged once per
// process); whether identity's name still leads to that file, of that
// size (false also when it leads to none or cannot be looked at).
HealthSettings ReadHealthSettings();
void* MapHealthTable(const HealthSettings& settings,
                     HealthFileIdentity* identity);
void UnmapHealthTable(void* bytes);
bool HealthFileUnchanged(const HealthFileIdentity& identity);
// Lets the complaints that are logged once per process be logged again.
void ForgetHealthComplaints();

// The platform side's complaints about the table's file, each kind logged
// once per process: a process that serves many requests would otherwise log
// the same thing for every one.
enum class HealthComplaint { kOpen, kUnusable };
// "cannot WHAT PATH: CAUSE", with what the request does then.
void ComplainOnce(HealthComplaint kind, const char* what, const char* path,
                  const char* cause);
// The file at path is damaged and is replaced by an empty table.
void ComplainDamagedOnce(const char* path);
