#pragma once

#include "gateway/front_end.h"

// Copies the part of invocationPath after its last "/" (all of it when
// there is none, nothing for null) into out, cut to 255 characters and
// terminated.
void TakeClientName(const char* invocationPath, char (&out)[kClientNameSize]);

// Serves one request on the current CgiIo: client, capture, connect, send,
// relay; with started false (start-up failed) only the 601 output. Returns
// 0, or the code of the first step that failed (601 start-up, 610 client,
// 603 capture, 602 connect, 604 send, 605 answer) after writing its error
// page in place of the answer. An allocation failure inside a step fails
// that step. Everything the request held (client, record) is given back;
// errorState keeps the last code and detail until the next request.
// commandLine becomes the request's COMMANDLINE field.
int ServeRequest(bool started, const char* commandLine);

// Told at the end of each request that ServeRequest serves, before its
// client is destroyed: the request's code and the connection attempts of
// its server selection (null when no client was made). A long-lived front
// end counts them per server; null, the default, tells nobody.
using RequestObserver = void (*)(int code, const ServerAttempts* attempts);
void SetRequestObserver(RequestObserver observer);

// The CGI program: start-up in single-request mode, then ServeRequest.
// invocationPath is the program's zeroth argument, null when there is none.
int RunGateway(const char* invocationPath);
