#pragma once

#include <cstdint>

class ConfigFile;
class Stanza;

// The loaded client definition; guarded by definitionLock (front_end.h).
extern ConfigFile* clientsFile;
extern Stanza* clientStanza;
extern uint32_t ioTimeoutMs;

// Loads this client's stanza from the client definitions file, creating it
// when missing. With report, a failure leaves its detail in errorState.
[[nodiscard]] bool LoadClientDefinition(bool report);
bool ReleaseClientDefinition();
bool ClientDefinitionCurrent();
// The refresher's callback; true asks it to stop.
bool RefreshTick(void* argument);
