/*
 * Starting and stopping the socket library do nothing here; starting always reports success.
 */
#include "client/socket.h"

bool StartSocketLibrary() { return true; }

void StopSocketLibrary() {}
