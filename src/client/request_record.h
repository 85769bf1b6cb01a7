#pragma once

#include <cstdint>
#include <functional>

#include "client/body_spool.h"
#include "config/attribute.h"
#include "wire/mw_data.h"
#include "wire/mwsp_protocol.h"

// The captured CGI request: 25 request fields and 2 cookie fields, each an
// Attribute named at construction, and the body as raw bytes: in `body`, or
// in `spool` when it is larger than kBodyMemoryLimit. Made and destroyed
// only by the client object; handles are checked by `tag`.
struct RequestRecord {
  static constexpr int32_t kTag = 1212;
  // A larger body is spooled to a temporary file instead of memory.
  static constexpr uint32_t kBodyMemoryLimit = 1u << 20;
  // The pieces in which a spooled body is read and written.
  static constexpr uint32_t kBodyPiece = 256u << 10;
  static constexpr int kFieldCount = kRequestFieldCount;
  static constexpr int kCookieCount = 2;

  // Request field indexes; the names are kRequestFieldNames.
  enum Field : int {
    kQueryString = 0,
    kPathInfo = 1,
    kPathTranslated = 2,
    kRequestMethod = 3,
    kRemoteHost = 4,
    kRemoteIdent = 5,
    kRemoteUser = 6,
    kRemotePasswd = 7,
    kRemoteName = 8,
    kRemotePort = 9,
    kServerName = 10,
    kServerPort = 11,
    kScriptName = 12,
    kHttpReferer = 13,
    kHttpUserAgent = 14,
    kContentType = 15,
    kContentLength = 16,
    kPlugin = 17,
    kRemoteAddr = 18,
    kHttpCookie = 19,
    kCommandLine = 20,
    kHttpFrom = 21,
    kHttpAccept = 22,
    kSoapAction = 23,
    kFullHeader = 24,
  };
  // Cookie field indexes.
  enum Cookie : int { kCookieIncoming = 0, kCookiePrepend = 1 };

  RequestRecord();
  ~RequestRecord();
  RequestRecord(const RequestRecord&) = delete;
  RequestRecord& operator=(const RequestRecord&) = delete;

  // Null for an index outside 0..24.
  Attribute* RequestFieldAt(int i);
  // Null for an index outside 0..1.
  Attribute* CookieFieldAt(int i);
  // Length 0 empties the body; otherwise the body becomes a copy. A
  // spooled body is dropped.
  void SetBody(const char* bytes, uint32_t length);
  // The body's length, wherever it lies.
  uint64_t BodyLength() const;
  // Hands the body to visit in order: a body in memory in one piece, a
  // spooled one in pieces of at most kBodyPiece bytes. Stops when visit
  // returns false. False when the spool could not be read.
  [[nodiscard]] bool ReadBody(
      const std::function<bool(const char* bytes, uint32_t count)>& visit)
      const;
  // Hands the bytes of spool to visit in order, in pieces of at most
  // kBodyPiece bytes. Stops when visit returns false. False when the spool
  // could not be read (or no piece could be had).
  [[nodiscard]] static bool ReadSpool(
      const BodySpool& spool,
      const std::function<bool(const char* bytes, uint32_t count)>& visit);

  // What the search of the body for a user reference found (see
  // BodyReferenceSearch): made once, as the body is captured or when it is
  // first needed, and dropped with any change of the body.
  struct BodyReference {
    static constexpr uint32_t kKept = 36;  // the longest reference
    bool searched = false;
    uint64_t length = 0;  // the value's whole length; 0 for none
    uint32_t kept = 0;    // the characters of it in `value`
    char value[kKept] = {};
  };

  int32_t tag;
  MwData body;
  BodySpool spool;
  BodyReference bodyReference;
  Attribute fields[kFieldCount];
  Attribute cookies[kCookieCount];
};

// True for a non-null record whose tag is 1212.
bool IsValidRequest(const RequestRecord* request);
