#pragma once

#include "gateway/front_end.h"

// Copies the part of invocationPath after its last "/" (all of it when
// there is none, nothing for null) into out, cut to 255 characters and
// terminated.
void TakeClientName(const char* invocationPath, char (&out)[kClientNameSize]);

// Serves one request on the current CgiIo: start-up, client, capture,
// connect, send, relay. Returns 0, or the code of the first step that
// failed (601 start-up, 610 client, 603 capture, 602 connect, 604 send,
// 605 answer) after writing its error page in place of the answer.
// invocationPath is the program's zeroth argument, null when there is none.
int RunGateway(const char* invocationPath);
