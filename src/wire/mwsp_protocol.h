#pragma once

#include <cstdint>

// The constants of the conversation between the gateway and an application
// server. A message is the magic, the marker and the kind (32-bit integers,
// big-endian), the items of its kind, and the end mark.

inline constexpr char kMessageMagic[4] = {'M', 'W', 'S', 'P'};
inline constexpr char kMessageEndMark[4] = {'E', 'N', 'D', '!'};

// The marker that every message of the conversation carries in its header.
inline constexpr uint32_t kProtocolWord = 0xFFFDFFFDu;

// Message kinds. The gateway acknowledges a body chunk and a header block
// with a message of the same kind that carries the status 1.
enum MessageKind : int32_t {
  kRequestMessage = 1,
  kFileRequest = 2,
  kFileReply = 3,
  kBodyChunk = 4,
  kHeaderBlock = 6,
  kEndOfResponse = 7,
};

// The request fields that a RequestMessage carries, each as a name and a
// value, after the document time and the body; their names, in that order.
inline constexpr int kRequestFieldCount = 25;
inline constexpr const char* kRequestFieldNames[kRequestFieldCount] = {
    "QUERY_STRING",   "PATH_INFO",    "PATH_TRANSLATED", "REQUEST_METHOD",
    "REMOTE_HOST",    "REMOTE_IDENT", "REMOTE_USER",     "REMOTE_PASSWD",
    "REMOTE_NAME",    "REMOTE_PORT",  "SERVER_NAME",     "SERVER_PORT",
    "SCRIPT_NAME",    "HTTP_REFERER", "HTTP_USER_AGENT", "CONTENT_TYPE",
    "CONTENT_LENGTH", "PLUGIN",       "REMOTE_ADDR",     "HTTP_COOKIE",
    "COMMANDLINE",    "HTTP_FROM",    "HTTP_ACCEPT",     "SOAPACTION",
    "FULLHEADER",
};
