#include "client/server_health.h"

#include <atomic>
#include <cstring>
#include <utility>

#include "client/socket.h"
#include "log/event_log.h"
#include "runtime/clock.h"

namespace {

constexpr char kMagic[8] = {'M', 'W', 'H', 'E', 'A', 'L', 'T', 'H'};
constexpr uint32_t kVersion = 1;

struct Header {
  char magic[8];
  uint32_t version;
  uint32_t slotCount;
  uint32_t slotSize;
  uint32_t reserved[11];
};
static_assert(sizeof(Header) == 64);

uint64_t Load(uint64_t& word) {
  return std::atomic_ref<uint64_t>(word).load(std::memory_order_acquire);
}

void Store(uint64_t& word, uint64_t value) {
  std::atomic_ref<uint64_t>(word).store(value, std::memory_order_release);
}

bool Exchange(uint64_t& word, uint64_t expected, uint64_t desired) {
  return std::atomic_ref<uint64_t>(word).compare_exchange_strong(
      expected, desired, std::memory_order_acq_rel);
}

}  // namespace

// Every word is read and written atomically: other processes change them
// while this one looks.
struct HealthTable::Slot {
  uint64_t key;         // 0: free
  uint64_t failedAt;    // when a connection last failed; 0: none since
  uint64_t probeUntil;  // a probe is under way until then
  uint64_t reserved;
};
size_t HealthTable::Size() {
  static_assert(sizeof(Slot) == 32);
  return sizeof(Header) + kSlots * sizeof(Slot);
}

void HealthTable::Initialize(void* bytes) {
  std::memset(bytes, 0, Size());
  Header* header = static_cast<Header*>(bytes);
  std::memcpy(header->magic, kMagic, sizeof(kMagic));
  header->version = kVersion;
  header->slotCount = kSlots;
  header->slotSize = sizeof(Slot);
}

bool HealthTable::Valid(const void* bytes, size_t size) {
  if (bytes == nullptr || size != Size()) return false;
  const Header* header = static_cast<const Header*>(bytes);
  return std::memcmp(header->magic, kMagic, sizeof(kMagic)) == 0 &&
         header->version == kVersion && header->slotCount == kSlots &&
         header->slotSize == sizeof(Slot);
}

uint64_t HealthTable::Key(const char* host, const char* port) {
  // FNV-1a over the host folded to lower case, a separator and the port
  // number; the top bit keeps every key apart from a free slot's 0.
  uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](unsigned char c) {
    hash ^= c;
    hash *= 1099511628211ull;
  };
  for (const char* p = host != nullptr ? host : ""; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    mix(c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c);
  }
  mix(0);
  const uint16_t number = portFromText(port);
  mix(static_cast<unsigned char>(number >> 8));
  mix(static_cast<unsigned char>(number));
  return hash | (uint64_t{1} << 63);
}

HealthTable::HealthTable(void* bytes)
    : slots_(reinterpret_cast<Slot*>(static_cast<char*>(bytes) +
                                     sizeof(Header))) {}

HealthTable::Slot* HealthTable::find(uint64_t key, bool insert) {
  // Open addressing: a slot, once taken, keeps its key for good, so a
  // server is found where it was first put or not at all.
  for (uint32_t i = 0, at = static_cast<uint32_t>(key % kSlots); i < kSlots;
       ++i, at = (at + 1) % kSlots) {
    Slot& slot = slots_[at];
    const uint64_t held = Load(slot.key);
    if (held == key) return &slot;
    if (held != 0) continue;
    if (!insert) return nullptr;
    if (Exchange(slot.key, 0, key) || Load(slot.key) == key) return &slot;
  }
  return nullptr;
}

HealthVerdict HealthTable::consult(uint64_t key, uint64_t retryMs,
                                   uint64_t nowMs) {
  Slot* slot = find(key, false);
  if (slot == nullptr) return HealthVerdict::kUp;
  const uint64_t failedAt = Load(slot->failedAt);
  // A time ahead of the clock is stale (a table kept across a restart of
  // the system) or damaged: it marks nothing.
  if (failedAt == 0 || failedAt > nowMs) return HealthVerdict::kUp;
  if (nowMs - failedAt < retryMs) return HealthVerdict::kDown;
  // The period is over: the request that takes the lease probes, the others
  // pass the server over while it does. A lease further ahead than one
  // lease is damaged and may be taken.
  const uint64_t lease = Load(slot->probeUntil);
  if (lease > nowMs && lease <= nowMs + kProbeLeaseMs) {
    return HealthVerdict::kDown;
  }
  return Exchange(slot->probeUntil, lease, nowMs + kProbeLeaseMs)
             ? HealthVerdict::kProbe
             : HealthVerdict::kDown;
}

bool HealthTable::record(uint64_t key, bool connected, uint64_t nowMs) {
  if (connected) {
    // Most servers were never marked: nothing is written for them.
    Slot* slot = find(key, false);
    if (slot != nullptr && Load(slot->failedAt) != 0) {
      Store(slot->failedAt, 0);
      Store(slot->probeUntil, 0);
    }
    return true;
  }
  Slot* slot = find(key, true);
  if (slot == nullptr) return false;
  Store(slot->failedAt, nowMs > 0 ? nowMs : 1);
  Store(slot->probeUntil, 0);
  return true;
}

uint64_t HealthTable::failedAt(uint64_t key) {
  Slot* slot = find(key, false);
  return slot != nullptr ? Load(slot->failedAt) : 0;
}

namespace {

const char* gUserRuntimeRoot = nullptr;
const char* gSharedMemory = nullptr;

}  // namespace

std::vector<HealthDirectory> HealthDirectories(const char* runtimeDir,
                                               uint64_t user) {
  const std::string uid = std::to_string(user);
  std::vector<HealthDirectory> places;
  // The system makes the runtime directories of users' sessions in a folder
  // that only root may write: nobody else can put something at the name
  // first. They are gone when the system restarts, as marks of that age
  // should be.
  if (runtimeDir != nullptr && runtimeDir[0] == '/') {
    places.push_back({runtimeDir, "mwcgi-health", false});
  }
  const std::string userRuntime =
      std::string(gUserRuntimeRoot != nullptr ? gUserRuntimeRoot
                                              : "/run/user") +
      "/" + uid;
  if (places.empty() || places.front().path != userRuntime) {
    places.push_back({userRuntime, "mwcgi-health", false});
  }
  // Shared memory, where every user may make names: the table goes into a
  // directory of the user's own, and a name another user took first is not
  // used.
  places.push_back(
      {std::string(gSharedMemory != nullptr ? gSharedMemory : "/dev/shm") +
           "/mwcgi-" + uid,
       "health", true});
  return places;
}

bool IsPrivateDirectory(bool isDirectory, uint64_t owner, uint32_t mode,
                        uint64_t user) {
  return isDirectory && owner == user && (mode & 077) == 0;
}

void setHealthRoots(const char* userRuntimeRoot, const char* sharedMemory) {
  gUserRuntimeRoot = userRuntimeRoot;
  gSharedMemory = sharedMemory;
}

namespace {

std::atomic<bool> gLoggedFull{false};
std::atomic<bool> gLoggedOpen{false};
std::atomic<bool> gLoggedUnusable{false};
std::atomic<bool> gLoggedDamaged{false};

}  // namespace

void ComplainOnce(HealthComplaint kind, const char* what, const char* path,
                  const char* cause) {
  std::atomic<bool>& logged =
      kind == HealthComplaint::kOpen ? gLoggedOpen : gLoggedUnusable;
  if (logged.exchange(true)) return;
  LogEvent(kSeverityError, kCategoryConfig,
           "[server health] cannot %s %s: %s; servers are tried as if none "
           "were down",
           what, path, cause);
}

void ComplainDamagedOnce(const char* path) {
  if (gLoggedDamaged.exchange(true)) return;
  LogEvent(kSeverityError, kCategoryConfig,
           "[server health] %s is damaged (wrong size or header): an empty "
           "table replaces it",
           path);
}

void ForgetHealthComplaints() {
  gLoggedOpen = false;
  gLoggedUnusable = false;
  gLoggedDamaged = false;
}

HealthMapping::~HealthMapping() { close(); }

void HealthMapping::configure(HealthSettings settings, bool keep) {
  close();
  settings_ = std::move(settings);
  keep_ = keep;
}

void HealthMapping::close() {
  if (bytes_ != nullptr) UnmapHealthTable(bytes_);
  bytes_ = nullptr;
  tried_ = false;
}

void HealthMapping::endRequest() {
  if (!keep_) close();
}

bool HealthMapping::recentlyChecked(uint64_t now) const {
  // A clock that went back (a test's) counts as time gone by.
  return now >= checkedAt_ && now - checkedAt_ < kRecheckMs;
}

void* HealthMapping::table(bool beforeMark) {
  // An empty setting turns the memory off without a look at any file.
  if (settings_.fileSet && settings_.file.empty()) return nullptr;
  if (!keep_) {
    if (!tried_) {
      tried_ = true;
      bytes_ = MapHealthTable(settings_, &identity_);
    }
    return bytes_;
  }
  const uint64_t now = MonotonicMilliseconds();
  if (bytes_ != nullptr) {
    // The header is read on every use: a table damaged in place is mapped
    // anew, which replaces it.
    if (HealthTable::Valid(bytes_, HealthTable::Size())) {
      if (!beforeMark && recentlyChecked(now)) return bytes_;
      checkedAt_ = now;
      if (HealthFileUnchanged(identity_)) return bytes_;
    }
    UnmapHealthTable(bytes_);
    bytes_ = nullptr;
  } else if (tried_ && recentlyChecked(now)) {
    return nullptr;
  }
  tried_ = true;
  checkedAt_ = now;
  bytes_ = MapHealthTable(settings_, &identity_);
  return bytes_;
}

ServerHealth::ServerHealth(uint64_t retryMs, HealthMapping* mapping)
    : retryMs_(retryMs), mapping_(retryMs > 0 ? mapping : nullptr) {}

ServerHealth::~ServerHealth() {
  if (used_) mapping_->endRequest();
}

HealthVerdict ServerHealth::consult(const char* host, const char* port) {
  if (mapping_ == nullptr) return HealthVerdict::kUp;
  used_ = true;
  void* bytes = mapping_->table(false);
  if (bytes == nullptr) return HealthVerdict::kUp;
  return HealthTable(bytes).consult(HealthTable::Key(host, port), retryMs_,
                                    MonotonicMilliseconds());
}

void ServerHealth::record(const char* host, const char* port, bool connected) {
  if (mapping_ == nullptr) return;
  used_ = true;
  void* bytes = mapping_->table(!connected);
  if (bytes == nullptr) return;
  if (HealthTable(bytes).record(HealthTable::Key(host, port), connected,
                                MonotonicMilliseconds()) ||
      gLoggedFull.exchange(true)) {
    return;
  }
  LogEvent(kSeverityError, kCategoryConfig,
           "[server health] the table holds %u servers and has no room for "
           "%s,%s; it goes on without a mark for it",
           HealthTable::kSlots, host, port);
}
