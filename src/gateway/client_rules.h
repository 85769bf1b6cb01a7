#pragma once

#include <cstdint>
#include <string_view>

#include "wire/mw_text.h"

class Stanza;

// What the gateway makes of a client definition: the names, keys and
// defaults of the client definitions file and the rules that read a
// client's stanza. Plain functions of their arguments, with no state of
// their own: the gateway applies them to the definition it has loaded
// (client_definition.h), and mwcgi-check to the file it reads.

// The client definitions file of a gateway that names none.
inline constexpr const char kDefaultIniFileName[] = "clients.ini";
// The index stanza of the client definitions file, which lists the clients.
inline constexpr const char kClientIndexName[] =
    "MarbleWick Client Definitions";

// The keys of a client stanza that the gateway reads itself.
inline constexpr const char kServerKey[] = "MARBLEWICK_SERVER";
inline constexpr const char kHostKey[] = "MARBLEWICK_HOST";
inline constexpr const char kPortKey[] = "MARBLEWICK_PORT";
inline constexpr const char kIoTimeoutKey[] = "CLIENTIOTIMEOUT";

// The server list a new client stanza gets.
inline constexpr const char kDefaultServerList[] = "127.0.0.1,18155";
// A new client stanza also gets this key with an empty value, which refuses
// every file request of the server: the default server's port is one that
// any local user may bind, and a stanza that no administrator wrote must
// not hand out the web server's files. A stanza without the key serves
// every file the web server's user can read, as it always has.
inline constexpr const char kFileRequestRootsKey[] = "FILEREQUESTROOTS";

// The largest body the protocol's count carries, the largest CONTENT_LENGTH
// accepted too.
inline constexpr uint64_t kMaxBodyLength = INT32_MAX;
// The largest request body a client takes, in bytes.
inline constexpr const char kMaxRequestBodyKey[] = "MAXREQUESTBODY";
// Without the key, or with a value that is no size: 8 MiB.
inline constexpr uint64_t kDefaultMaxRequestBody = uint64_t{8} << 20;

// Adds MARBLEWICK_SERVER built from MARBLEWICK_HOST h and MARBLEWICK_PORT
// p0:p1:... as "h,p0:h,p1:...". False, with nothing changed, when either
// key is missing or empty.
bool BuildServerFromHostPort(Stanza* stanza);

// A server list written the other way round, host:port,host:port, is one
// whose first ':' comes before its first ','. For such a list, true with
// *swapped holding it with every ':' and ',' exchanged; false otherwise.
bool SwappedServerList(const MwText& server, MwText* swapped);

// The stanza's CLIENTIOTIMEOUT: whole seconds read the lenient way
// (MwText::toUnsigned, so "abc" reads as 0), and the time-out in
// milliseconds in unsigned 32-bit arithmetic, so that a value above 4294967
// seconds wraps, as it always has. 0 ms means the client's own default.
// False, with both outputs unchanged, when the stanza has no such key.
bool ReadIoTimeout(const Stanza& stanza, uint32_t* seconds, uint32_t* ms);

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
