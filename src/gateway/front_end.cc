#include "gateway/front_end.h"

#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "client/soc_cgi_mwsp_client.h"
#include "client/socket.h"
#include "config/stanza.h"
#include "gateway/cgi_io.h"
#include "gateway/client_definition.h"
#include "gateway/client_rules.h"

// Constructed in this order before the entry point runs and destroyed in
// reverse after it returns.
TPeriodicThread refresher;
TReadWriteLock definitionLock;
ErrorState errorState;
HealthMapping serverHealth;
char clientName[kClientNameSize];
MwText clientNameText;
MwText iniFileName;
uint8_t singleRequest = 1;
SpoolSettings spoolSettings;

namespace {

// Holds definitionLock for reading for the life of the scope. Readers go on
// without the lock when it cannot be had, as they always have; only a
// failed wait on its event can refuse it.
class DefinitionReadGuard {
 public:
  DefinitionReadGuard() : held_(definitionLock.AcquireRead()) {}
  ~DefinitionReadGuard() {
    if (held_) definitionLock.ReleaseRead();
  }
  DefinitionReadGuard(const DefinitionReadGuard&) = delete;
  DefinitionReadGuard& operator=(const DefinitionReadGuard&) = delete;

 private:
  bool held_;
};

const char* OrEmpty(const char* text) { return text != nullptr ? text : ""; }

// The client's socket calls this just before it waits for the server: what
// the relay has written of the answer goes to the web server then, so no
// piece of it waits for one that has not arrived (a streaming application's
// pieces reach the browser as they are sent), while pieces that are already
// here when the last one is written leave together.
void FlushAnswerBeforeWait(void* /*context*/) { CurrentCgiIo().flush(); }

// The settings of the stanza (null: none loaded) and the time-out.
ClientSettings SettingsOf(const Stanza* stanza, uint32_t timeoutMs) {
  ClientSettings settings;
  settings.loaded = stanza != nullptr;
  settings.ioTimeoutMs = timeoutMs;
  settings.maxRequestBody = MaxRequestBody(stanza);
  if (stanza == nullptr) return settings;
  Attribute servers;
  (void)stanza->GetAttribute("MARBLEWICK_SERVER", servers);
  settings.severalServers = servers.ValuePartCount() > 1;
  MwText value;
  settings.parseFilePaths =
      stanza->Get("PARSEFILEPATHS", value) && IsOptionTrue(value);
  // Without the key file requests are not confined; a malformed entry is
  // left out: it admits nothing.
  if (stanza->Get("FILEREQUESTROOTS", value)) {
    std::vector<std::string> roots;
    (void)parseFileRequestRoots(std::string_view(value.cStr(), value.length()),
                                &roots);
    settings.fileRequestRoots = FileRequestRoots::confinedTo(roots);
  }
  return settings;
}

// The settings kept, and the generation of the definition they were taken
// from (0: none yet).
ClientSettings keptSettings;
uint64_t keptGeneration = 0;

}  // namespace

bool GatewayInit(bool singleRequestMode, const char* iniName,
                 const char* name) {
  errorState.SetError(601, nullptr);
  spoolSettings = ReadSpoolSettings();
  // The environment is read here, once: the requests use what it said.
  serverHealth.configure(ReadHealthSettings(), !singleRequestMode);
  if (!StartSocketLibrary()) return false;
  if (!definitionLock.CreateEvents()) return false;
  if (!SetClientNames(name, iniName, singleRequestMode) ||
      !LoadClientDefinition(true)) {
    GatewayShutdown();
    return false;
  }
  if (singleRequest == 0) {
    refresher.SetPeriod(kRefreshPeriodMs);
    refresher.SetCallback(RefreshTick, nullptr);
    // A shutdown before may have left its stop request behind.
    refresher.SetStopFlag(false);
    if (refresher.Start(nullptr, nullptr) != 0) {
      GatewayShutdown();
      return false;
    }
  }
  errorState.SetError(200, nullptr);
  return true;
}

bool GatewayShutdown() {
  // A refresher that was never started passes through at once.
  refresher.SetStopFlag(true);
  refresher.WaitFor(kRefresherStopWaitMs);
  refresher.Close();

  if (!definitionLock.AcquireWrite()) return false;
  ReleaseClientDefinition();
  definitionLock.ReleaseWrite();
  definitionLock.Destroy();
  StopSocketLibrary();
  serverHealth.close();
  return true;
}

bool SetClientNames(const char* name, const char* iniName,
                    bool singleRequestMode) {
  if (name == nullptr || *name == '\0') {
    errorState.SetErrorDetail("No client name defined");
    return false;
  }
  if (iniName == nullptr || *iniName == '\0') iniName = kDefaultIniFileName;
  clientNameText.assign(name);
  iniFileName.assign(iniName);
  singleRequest = singleRequestMode ? 1 : 0;
  return true;
}

MwspClient* CreateClient() {
  SocCGIMwspClient* client = new (std::nothrow) SocCGIMwspClient();
  if (client == nullptr) return nullptr;
  client->socket().setWaitHook(FlushAnswerBeforeWait, nullptr);
  client->setIoTimeout(ReadIoTimeoutMs());
  client->setServerHealth(&serverHealth);
  return client;
}

bool DestroyClient(MwspClient* client) {
  if (!IsValidClient(client)) return false;
  delete client;
  return true;
}

RequestRecord* NewRequest(MwspClient* client) {
  if (!IsValidClient(client)) return nullptr;
  return client->createRequest();
}

bool FreeRequest(MwspClient* client, RequestRecord* request) {
  if (!IsValidClient(client) || !IsValidRequest(request)) return false;
  client->destroyRequest(request);
  return true;
}

bool ConnectClient(MwspClient* client, RequestRecord* request) {
  errorState.SetError(602, nullptr);
  if (!IsValidClient(client) || !IsValidRequest(request)) return false;
  // The detail quotes the client name, which a failed reload on the
  // refresher thread empties: it is formatted under the lock too.
  DefinitionReadGuard guard;
  const bool connected = client->selectServer(
      request, clientStanza, clientNameText, singleRequest != 0);
  if (!connected) {
    errorState.SetErrorDetail(
        "Tried connecting to MarbleWick Server for client %s on %s",
        clientNameText.cStr(), client->serverEntry().cStr());
  }
  return connected;
}

bool SendClientRequest(MwspClient* client, RequestRecord* request) {
  errorState.SetError(604, nullptr);
  if (!IsValidClient(client) || !IsValidRequest(request)) return false;
  bool sent = client->sendRequest(request);
  if (!sent) {
    errorState.SetErrorDetail(
        "The request was sent to the MarbleWick Server on IP %s Port %s",
        OrEmpty(client->serverAddress()), OrEmpty(client->serverPort()));
  }
  return sent;
}

const ClientSettings& CurrentClientSettings() {
  if (ClientDefinitionGeneration() == keptGeneration) return keptSettings;
  DefinitionReadGuard guard;
  // Taken under the lock: a change made meanwhile moves it again, and the
  // next call takes the settings anew.
  keptGeneration = ClientDefinitionGeneration();
  keptSettings = SettingsOf(clientStanza, ioTimeoutMs);
  return keptSettings;
}

bool DefinitionLoaded() { return CurrentClientSettings().loaded; }

uint32_t ReadIoTimeoutMs() { return CurrentClientSettings().ioTimeoutMs; }

uint64_t ReadMaxRequestBody() { return CurrentClientSettings().maxRequestBody; }

bool ClientListsSeveralServers() {
  return CurrentClientSettings().severalServers;
}

MwText ReadClientOption(const char* key) {
  MwText value;
  DefinitionReadGuard guard;
  if (clientStanza != nullptr) (void)clientStanza->Get(key, value);  // or ""
  return value;
}

bool FindClientOption(const char* key, MwText* value) {
  value->clear();
  DefinitionReadGuard guard;
  return clientStanza != nullptr && clientStanza->Get(key, *value);
}

bool SetRequestField(RequestRecord* request, int index, const char* value) {
  if (value == nullptr) return true;
  if (!IsValidRequest(request)) return false;
  Attribute* field = request->RequestFieldAt(index);
  if (field == nullptr) return false;
  field->SetValue(value);
  return true;
}

bool SetCookieField(RequestRecord* request, int index, const char* value) {
  if (value == nullptr) return true;
  if (!IsValidRequest(request)) return false;
  Attribute* field = request->CookieFieldAt(index);
  if (field == nullptr) return false;
  field->SetValue(value);
  return true;
}

char* ReserveBody(RequestRecord* request, int32_t size) {
  if (!IsValidRequest(request) || size < 0) return nullptr;
  uint32_t wanted = static_cast<uint32_t>(size);
  if (!request->body.reserve(wanted)) return nullptr;
  if (request->body.capacity() < wanted) return nullptr;
  return request->body.storage();
}

bool SetBodyLength(RequestRecord* request, uint32_t length) {
  if (!IsValidRequest(request)) return false;
  return request->body.setLength(length) == length;
}
