#pragma once

#include <cstdint>
#include <string_view>

#include "wire/mw_text.h"

class ConfigFile;
class Stanza;

// The client definition: this client's stanza in the client definitions
// file ("clients.ini" unless start-up names another), loaded at start-up
// and, with a refresher, reloaded when the file changes on disk. The three
// values below are guarded by definitionLock (front_end.h).

// The loaded file; owned here, null when nothing is loaded.
extern ConfigFile* clientsFile;
// This client's stanza inside clientsFile (owned by it); null when nothing
// is loaded.
extern Stanza* clientStanza;
// The client I/O time-out in milliseconds from CLIENTIOTIMEOUT; 0 means the
// client's own default. Keeps its value when the stanza lacks the key.
extern uint32_t ioTimeoutMs;

// Moves on with every change of the three values above (a load, a
// release), made under definitionLock held for writing; code that sets
// them otherwise (tests) calls NoteClientDefinitionChanged. The front end
// takes its kept ClientSettings anew when it has moved. Read without the
// lock.
uint64_t ClientDefinitionGeneration();
void NoteClientDefinitionChanged();

// The index stanza of the client definitions file, which lists the clients.
inline constexpr const char kClientIndexName[] =
    "MarbleWick Client Definitions";
// The server list a new client stanza gets.
inline constexpr const char kDefaultServerList[] = "127.0.0.1,18155";
// A new client stanza also gets this key with an empty value, which refuses
// every file request of the server: the default server's port is one that
// any local user may bind, and a stanza that no administrator wrote must
// not hand out the web server's files. A stanza without the key serves
// every file the web server's user can read, as it always has.
inline constexpr const char kFileRequestRootsKey[] = "FILEREQUESTROOTS";

// The largest request body a client takes, in bytes.
inline constexpr const char kMaxRequestBodyKey[] = "MAXREQUESTBODY";
// Without the key, or with a value that is no size: 8 MiB.
inline constexpr uint64_t kDefaultMaxRequestBody = uint64_t{8} << 20;

// Results of LoadOrCreateClientStanza.
enum ClientConfigCode : int {
  kClientConfigOk = 0,
  kClientConfigNullFile = 3,     // no ConfigFile object
  kClientConfigWriteStanza = 4,  // unreadable, and the merged write failed
  kClientConfigStanza = 5,       // a new or completed stanza was not saved
  kClientConfigHostPort = 6,     // the stanza has no server list
};

// Loads the stanza named clientNameText from iniFileName in the
// configuration directory, creating or completing it when needed, and takes
// CLIENTIOTIMEOUT from it. Holds definitionLock for writing while it
// replaces the definition. Empty names, no configuration directory or a
// refused lock leave what was loaded; a failure of the stanza step releases
// the definition, names included. With report, a failure leaves its reason
// in errorState's detail.
[[nodiscard]] bool LoadClientDefinition(bool report);

// Reads file and points *stanzaOut at clientName's stanza (names compare
// without regard to ASCII case). A missing stanza is created with the
// default server list and listed in the index; a stanza without
// MARBLEWICK_SERVER gets one built from MARBLEWICK_HOST and
// MARBLEWICK_PORT. Either change is saved to the file. Returns a
// ClientConfigCode; a stanza created or completed in memory stays in file
// even when saving it fails.
int LoadOrCreateClientStanza(ConfigFile* file, const MwText& clientName,
                             Stanza** stanzaOut);

// "CLIENT_CONFIG_ERR_NULL_FILE" ... "CLIENT_CONFIG_ERR_HOSTPORT" for the
// codes 3 to 6, "UNKNOWN" for any other.
const char* ClientConfigCodeName(int code);

// Adds MARBLEWICK_SERVER built from MARBLEWICK_HOST h and MARBLEWICK_PORT
// p0:p1:... as "h,p0:h,p1:...". False, with nothing changed, when either
// key is missing or empty.
bool BuildServerFromHostPort(Stanza* stanza);

// Destroys the loaded file and empties clientNameText and iniFileName.
// Always true. REQUIRES: definitionLock held for writing.
bool ReleaseClientDefinition();

// True when the file on disk is no newer than when it was read (a file
// that cannot be opened counts as current); false when nothing is loaded.
// A file read within the second its stamp records is not current: a later
// change in that second would not move the stamp.
bool ClientDefinitionCurrent();

// The refresher's callback (the argument is ignored): reloads a changed
// file without reporting. True, asking the refresher to stop, exactly when
// the reload failed.
bool RefreshTick(void* argument);

// A server list written the other way round, host:port,host:port, is one
// whose first ':' comes before its first ','. For such a list, true with
// *swapped holding it with every ':' and ',' exchanged; false otherwise.
bool SwappedServerList(const MwText& server, MwText* swapped);

// Reads a MAXREQUESTBODY value: decimal digits, optionally followed by K, M
// or G (either case) for KiB, MiB or GiB, with blanks allowed around the
// number and the unit. 0, and any size above kMaxBodyLength (the largest
// body the protocol carries), give kMaxBodyLength. False, with *bytes
// unchanged, when the text is no such size.
[[nodiscard]] bool ParseBodySize(std::string_view text, uint64_t* bytes);

// The body limit of a stanza in bytes: its MAXREQUESTBODY as ParseBodySize
// reads it; kDefaultMaxRequestBody when the stanza is null or the key is
// missing or holds no size.
uint64_t MaxRequestBody(const Stanza* stanza);

// The option rule: true when the value is non-empty and its first
// character is one of "YyTt1".
bool IsOptionTrue(const MwText& value);
