#pragma once

#include <cstddef>
#include <cstdint>

#include "client/body_spool.h"
#include "client/file_request_roots.h"
#include "client/mwsp_client.h"
#include "client/request_record.h"
#include "client/server_health.h"
#include "gateway/error_state.h"
#include "runtime/t_read_write_lock.h"
#include "runtime/t_thread.h"
#include "wire/mw_text.h"

// The front end: process-wide state and the plain operations through which
// the entry point drives one request. Handles are checked by their tags
// (client 4212, request 1212); an invalid handle gives false or null.
// Everything here runs on the main thread; the refresher thread only
// reloads the client definition, under definitionLock.
//
// The other operations of the front end are declared beside their code:
// CaptureRequest in request_capture.h, ProcessClientResponse in
// response_relay.h, GetErrorPage in error_state.h; the definition itself
// in client_definition.h.

inline constexpr size_t kClientNameSize = 256;

// The program's own file name, which is the client's name; at most 255
// characters and always terminated.
extern char clientName[kClientNameSize];
// The client name and the client definitions file name of the loaded
// definition; both emptied when the definition is released.
extern MwText clientNameText;
extern MwText iniFileName;
// 1: one process serves one request, and the refresher never runs.
extern uint8_t singleRequest;
// Reloads the client definition every 5000 ms when its file has changed;
// started only when singleRequest is 0.
extern TPeriodicThread refresher;
// Guards the client definition (clientsFile, clientStanza, ioTimeoutMs) and
// the options read from it.
extern TReadWriteLock definitionLock;
// The code of the step under way and its detail text; 600 at start.
extern ErrorState errorState;
// Where request bodies too large for memory are spooled: read from the
// environment by start-up (GatewayInit). Until then no directory is set
// and no body can be spooled.
extern SpoolSettings spoolSettings;
// The host-wide memory of servers that are down as this process maps it,
// handed to every client CreateClient makes. GatewayInit reads its settings
// from the environment (MARBLEWICK_HEALTH_FILE, XDG_RUNTIME_DIR) and keeps
// the mapping between requests when singleRequest is 0.
extern HealthMapping serverHealth;

inline constexpr uint32_t kRefreshPeriodMs = 5000;
inline constexpr uint32_t kRefresherStopWaitMs = 10000;

// Start-up: the spool's settings, the lock's events, the names and the client
// definition, and the refresher when singleRequestMode is false. A null or
// empty iniName means kDefaultIniFileName, "clients.ini". On failure errorState
// holds 601 and the detail, and what was set up is torn down again.
[[nodiscard]] bool GatewayInit(bool singleRequestMode, const char* iniName,
                               const char* name);
// Stops the refresher and releases the client definition and its lock.
// False when the write lock cannot be had.
bool GatewayShutdown();

// Stores the names and the mode. A null or empty name fails with the detail
// "No client name defined".
[[nodiscard]] bool SetClientNames(const char* name, const char* iniName,
                                  bool singleRequestMode);

// A new SocCGIMwspClient with the configured I/O time-out; null when it
// cannot be had. Before its socket waits for the server, it flushes the
// current CgiIo. The caller owns it until DestroyClient.
MwspClient* CreateClient();
bool DestroyClient(MwspClient* client);
// A new, empty request record of the client; given back by FreeRequest.
RequestRecord* NewRequest(MwspClient* client);
bool FreeRequest(MwspClient* client, RequestRecord* request);

// Has the client select and connect a server (error code 602).
[[nodiscard]] bool ConnectClient(MwspClient* client, RequestRecord* request);
// Has the client send the request (error code 604).
[[nodiscard]] bool SendClientRequest(MwspClient* client,
                                     RequestRecord* request);

// What a request reads of the client definition, taken together under its
// lock (the selection of a server reads the stanza itself). The process
// keeps them between requests and takes them anew once the definition has
// changed (ClientDefinitionGeneration moved: loaded again by the refresher,
// or released); a request after a reload uses the new ones.
struct ClientSettings {
  bool loaded = false;          // a definition is loaded
  uint32_t ioTimeoutMs = 0;     // ioTimeoutMs
  uint64_t maxRequestBody = 0;  // MaxRequestBody of the stanza
  bool severalServers = false;  // MARBLEWICK_SERVER lists more than one
  bool parseFilePaths = false;  // PARSEFILEPATHS is true
  // FILEREQUESTROOTS, not yet resolved: each request's copy resolves them.
  FileRequestRoots fileRequestRoots;
};
// The settings of the definition as it is now. Main thread only; the
// reference is good until the next call.
const ClientSettings& CurrentClientSettings();

// Whether a client definition is loaded: false before start-up and after
// the refresher released a definition that no longer loads.
bool DefinitionLoaded();
// The configured client I/O time-out in milliseconds (0: the client's own
// default).
uint32_t ReadIoTimeoutMs();
// The largest request body the client takes (MaxRequestBody of its
// stanza); the default when no definition is loaded.
uint64_t ReadMaxRequestBody();
// True when the client's MARBLEWICK_SERVER lists more than one server: the
// selection then looks for a user reference, in the body too.
bool ClientListsSeveralServers();

// The value of key in the client stanza, empty when the key is missing or
// no definition is loaded. Taken under the definition's read lock.
MwText ReadClientOption(const char* key);
// True when the client stanza has key (even with an empty value), with its
// value in *value; false, with *value empty, when it has not.
[[nodiscard]] bool FindClientOption(const char* key, MwText* value);
// Options are judged by IsOptionTrue (client_rules.h).

// Null value: nothing changes, true. Invalid handle or index outside 0..24
// (0..1 for cookies): false. Otherwise the field takes the value.
bool SetRequestField(RequestRecord* request, int index, const char* value);
bool SetCookieField(RequestRecord* request, int index, const char* value);
// The body's storage, large enough for size bytes; null for an invalid
// handle, a negative size or when the storage cannot be had.
char* ReserveBody(RequestRecord* request, int32_t size);
// True when the body's length afterwards equals length.
bool SetBodyLength(RequestRecord* request, uint32_t length);
