#pragma once

#include <cstdint>

#include "wire/mw_text.h"

class ConfigFile;
class Stanza;

// The client definition: this client's stanza in the client definitions
// file ("clients.ini" unless start-up names another), loaded at start-up
// and, with a refresher, reloaded when the file changes on disk. The three
// values below are guarded by definitionLock (front_end.h). What the
// gateway makes of the stanza's keys is in client_rules.h, which
// mwcgi-check shares.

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
