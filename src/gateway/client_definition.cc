#include "gateway/client_definition.h"

#include <atomic>
#include <ctime>
#include <new>

#include "config/config_file.h"
#include "config/config_path.h"
#include "config/stanza.h"
#include "gateway/client_rules.h"
#include "gateway/front_end.h"

ConfigFile* clientsFile = nullptr;
Stanza* clientStanza = nullptr;
uint32_t ioTimeoutMs = 0;

namespace {

// The second in which the loaded file was read (wall clock). Stamps count
// whole seconds, so a change made in the same second as the one the loaded
// stamp records leaves the stamp as it was; a file read no later than the
// second of its stamp is therefore read once more. Written with the
// definition, read by the refresher, like clientsFile.
int64_t loadedAtSecond = 0;

// Starts above 0, which stands for "never taken" among the readers.
std::atomic<uint64_t> definitionGeneration{1};

}  // namespace

uint64_t ClientDefinitionGeneration() {
  return definitionGeneration.load(std::memory_order_acquire);
}

void NoteClientDefinitionChanged() {
  definitionGeneration.fetch_add(1, std::memory_order_acq_rel);
}

const char* ClientConfigCodeName(int code) {
  switch (code) {
    case kClientConfigNullFile:
      return "CLIENT_CONFIG_ERR_NULL_FILE";
    case kClientConfigWriteStanza:
      return "CLIENT_CONFIG_ERR_WRITE_STANZA";
    case kClientConfigStanza:
      return "CLIENT_CONFIG_ERR_STANZA";
    case kClientConfigHostPort:
      return "CLIENT_CONFIG_ERR_HOSTPORT";
    default:
      return "UNKNOWN";
  }
}

int LoadOrCreateClientStanza(ConfigFile* file, const MwText& clientName,
                             Stanza** stanzaOut) {
  if (file == nullptr) return kClientConfigNullFile;
  if (!file->Read()) {
    file->EnsureIndexStanza();
    // A merged write never creates the file, so a missing file stays
    // missing; it only succeeds when the file has become readable since.
    if (!file->Write(true)) return kClientConfigWriteStanza;
  }

  bool changed = false;
  Stanza* stanza = file->FindStanza(clientName);
  *stanzaOut = stanza;
  if (stanza == nullptr) {
    stanza = new (std::nothrow) Stanza(clientName.cStr());
    if (stanza == nullptr) return kClientConfigStanza;
    file->AddStanza(stanza, true);
    stanza->Add(kServerKey, kDefaultServerList);
    stanza->Add(kFileRequestRootsKey, "");
    *stanzaOut = stanza;
    changed = true;
  }

  MwText server;
  bool haveServer = stanza->Get(kServerKey, server);
  if (!haveServer && BuildServerFromHostPort(stanza)) {
    haveServer = stanza->Get(kServerKey, server);
    changed = true;
  }
  if (!haveServer || server.length() == 0) return kClientConfigHostPort;

  // A list written host:port,host:port is kept as written: the server
  // selection reads ':' as the separator between entries, and rewriting an
  // administrator's file on a guess is worse than a failed connection that
  // names the entry it tried. mwcgi-check points such a list out.

  if (changed && !file->SaveStanza(stanza->Name().cStr())) {
    return kClientConfigStanza;
  }
  return kClientConfigOk;
}

bool LoadClientDefinition(bool report) {
  if (clientNameText.length() == 0 || iniFileName.length() == 0) {
    if (report) errorState.SetErrorDetail("ClientName or IniFileName is empty");
    return false;
  }
  MwText path;
  if (!GetConfigFilePath(iniFileName.cStr(), path)) {
    if (report) {
      errorState.SetErrorDetail(
          "Unable to get the file path for the config file: %s. Check that "
          "the marblewick configure path has been set properly.",
          iniFileName.cStr());
    }
    return false;
  }
  if (!definitionLock.AcquireWrite()) {
    if (report) errorState.SetErrorDetail("Cannot write to config file.");
    return false;
  }

  // The stanza belongs to the file object that is about to go.
  clientStanza = nullptr;
  delete clientsFile;
  clientsFile = new (std::nothrow) ConfigFile(path.cStr(), kClientIndexName);

  const int code =
      LoadOrCreateClientStanza(clientsFile, clientNameText, &clientStanza);
  if (code != kClientConfigOk) {
    if (report) {
      errorState.SetErrorDetail(
          "An error occurred while parsing the config file %s for client %s. "
          "Check the file format is correct and the owner of the http process "
          "has file permissions to read the file. (%s)",
          path.cStr(), clientNameText.cStr(), ClientConfigCodeName(code));
    }
    ReleaseClientDefinition();
    definitionLock.ReleaseWrite();
    return false;
  }

  loadedAtSecond = static_cast<int64_t>(std::time(nullptr));
  uint32_t seconds = 0;
  // A stanza without the key keeps the time-out it had.
  (void)ReadIoTimeout(*clientStanza, &seconds, &ioTimeoutMs);
  NoteClientDefinitionChanged();
  definitionLock.ReleaseWrite();
  return true;
}

bool ReleaseClientDefinition() {
  clientStanza = nullptr;
  delete clientsFile;
  clientsFile = nullptr;
  clientNameText.clear();
  iniFileName.clear();
  NoteClientDefinitionChanged();
  return true;
}

bool ClientDefinitionCurrent() {
  if (clientsFile == nullptr) return false;
  const int64_t onDisk = clientsFile->FileStamp();
  const int64_t loaded = clientsFile->LoadedStamp();
  if (onDisk > loaded) return false;
  // A file that cannot be opened (stamp 0) counts as current.
  return onDisk == 0 || loadedAtSecond > loaded;
}

bool RefreshTick(void* /*argument*/) {
  if (ClientDefinitionCurrent()) return false;
  return !LoadClientDefinition(false);
}
