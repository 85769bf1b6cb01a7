#pragma once

#include <cstddef>
#include <cstdint>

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
// The host-wide memory of servers that are down as this process maps it,
// handed to every client CreateClient makes. GatewayInit reads its settings
// from the environment (MARBLEWICK_HEALTH_FILE, XDG_RUNTIME_DIR) and keeps
// the mapping between requests when singleRequest is 0.
extern HealthMapping serverHealth;

inline constexpr const char kDefaultIniFileName[] = "clients.ini";
inline constexpr uint32_t kRefreshPeriodMs = 5000;
inline constexpr uint32_t kRefresherStopWaitMs = 10000;

// Start-up: the lock's events, the names and the client definition, and the
// refresher when singleRequestMode is false. A null or empty iniName means
// "clients.ini". On failure errorState holds 601 and the detail, and what
// was set up is torn down again.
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

// Fills a new request record from the CGI variables and the body on the
// current CgiIo's input. Null, with no record left behind, when the body
// cannot be read whole, is larger than the client takes (ReadMaxRequestBody)
// or the client is invalid. Sets errorState to 603; a body over the limit
// or without a spool leaves its reason as the detail.
RequestRecord* CaptureRequest(MwspClient* client, const char* commandLine);
// The largest body the protocol's count carries, the largest CONTENT_LENGTH
// accepted too.
inline constexpr uint64_t kMaxBodyLength = INT32_MAX;
// Reads "CONTENT_LENGTH" bytes of body into the record; without
// "CONTENT_LENGTH", a chunked body ("HTTP_TRANSFER_ENCODING" names chunked)
// runs to the end of input. True when there is no body or all of it
// arrived; the bytes that did arrive stay in the body. A CONTENT_LENGTH
// above limit fails before anything is read, a chunked body at the first
// byte past it. A body larger than RequestRecord::kBodyMemoryLimit goes to
// the record's spool, and fails when no spool can be had or written: it is
// never held in memory instead. With searchReference, a spooled body is
// searched for a user reference on its way there
// (RequestRecord::bodyReference), so that the selection of a server need
// not read it back. A body over the limit or without a spool sets the
// detail of errorState.
[[nodiscard]] bool ReadRequestBody(RequestRecord* request,
                                   bool searchReference = false,
                                   uint64_t limit = kMaxBodyLength);
// Reads the body to the end of input, in memory and then, past
// RequestRecord::kBodyMemoryLimit, in the spool. False on a read error,
// when no spool can be had or written, or when the body is longer than
// limit bytes. searchReference as for ReadRequestBody.
[[nodiscard]] bool ReadBodyToEnd(RequestRecord* request, uint64_t limit,
                                 bool searchReference = false);
// Reads a CONTENT_LENGTH value the lenient way: optional leading white
// space and sign, then decimal digits up to the first other character; no
// digits reads as 0. False when the value lies outside the 32-bit signed
// range.
[[nodiscard]] bool ParseContentLength(const char* text, int32_t* out);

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
// Options are judged by IsOptionTrue (client_definition.h).

// Null value: nothing changes, true. Invalid handle or index outside 0..24
// (0..1 for cookies): false. Otherwise the field takes the value.
bool SetRequestField(RequestRecord* request, int index, const char* value);
bool SetCookieField(RequestRecord* request, int index, const char* value);
// The body's storage, large enough for size bytes; null for an invalid
// handle, a negative size or when the storage cannot be had.
char* ReserveBody(RequestRecord* request, int32_t size);
// True when the body's length afterwards equals length.
bool SetBodyLength(RequestRecord* request, uint32_t length);
