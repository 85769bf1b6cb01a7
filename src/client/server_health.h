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

// The table as one request uses it: opened at the first consult or record
// and closed with the object, so that nothing of it outlives the request.
// The file is MARBLEWICK_HEALTH_FILE, or the first of HealthDirectories()
// that is the user's own when that is not set; an empty value turns the
// memory off for every client. A missing file is created (mode 0600); a
// damaged one is replaced; one that cannot be used (another owner, other
// permissions, unreadable, in a directory that is not the user's own) or is
// full leaves every server to be tried as if none were marked, and is
// logged once per process.
class ServerHealth {
 public:
  // A retry period of 0 turns the memory off: nothing is opened, every
  // server is up, nothing is recorded.
  explicit ServerHealth(uint64_t retryMs);
  ~ServerHealth();
  ServerHealth(const ServerHealth&) = delete;
  ServerHealth& operator=(const ServerHealth&) = delete;

  HealthVerdict consult(const char* host, const char* port);
  void record(const char* host, const char* port, bool connected);

 private:
  // True when the table is open, opening it on the first call.
  bool open();

  uint64_t retryMs_;
  bool tried_ = false;
  void* bytes_ = nullptr;
};

// The platform side: the table's file mapped for reading and writing, or
// null (with the cause logged once per process).
void* MapHealthTable();
void UnmapHealthTable(void* bytes);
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
