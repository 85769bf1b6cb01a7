#pragma once

#include <cstdint>

#include "client/request_record.h"
#include "wire/drip_client.h"
#include "wire/mw_data.h"
#include "wire/mw_text.h"

class MwspClient;
class Stanza;

// Message kinds of the conversation.
enum MessageKind : int32_t {
  kRequestMessage = 1,
  kFileRequest = 2,
  kFileReply = 3,
  kBodyChunk = 4,
  kHeaderBlock = 6,
  kEndOfResponse = 7,
};

// Called for every piece of the answer, in the order the server sent it:
// header blocks, body chunks, file requests (already answered) and finally
// kind 7 with no bytes. When count is non-zero a NUL follows the bytes
// (not counted). Returning false ends the answer loop.
using ChunkHandler = bool (*)(MwspClient* client, int32_t callerValue,
                              int32_t kind, const char* bytes, uint32_t count,
                              void* context);

// The client side of one request/response conversation with an
// application server: select and connect a server, send the request, relay
// the answer to a handler and serve the server's file requests. The byte
// transport is left to the derived class.
class MwspClient : public DripClient {
 public:
  static constexpr int32_t kTag = 4212;
  static constexpr uint32_t kScratchMin = 5120;
  static constexpr uint32_t kScratchMax = 32767;
  static constexpr uint32_t kDefaultIoTimeoutMs = 300000;

  MwspClient();
  ~MwspClient() override;
  MwspClient(const MwspClient&) = delete;
  MwspClient& operator=(const MwspClient&) = delete;

  // Slot 14. Reads the path of a file request, answers it with a FileReply
  // (status 1 and the bytes, or status 0) and leaves the path in text.
  virtual bool serveFileRequest(MwText& text, bool convertSeparators);
  // Slot 15. Connects to one host and port.
  virtual bool connectServer(const char* host, const char* portText) = 0;
  // Slot 16. Picks a server from the stanza's MARBLEWICK_SERVER list and
  // connects it: forced by argument, by user reference, or in fail-over
  // order.
  virtual bool selectServer(RequestRecord* request, Stanza* stanza,
                            const MwText& clientName, bool singleRequest);
  // Slot 17. Writes the request as one RequestMessage.
  virtual bool sendRequest(RequestRecord* request);
  // Slot 18. Reads the answer message by message until EndOfResponse.
  virtual bool processResponse(ChunkHandler handler, int32_t callerValue,
                               void* callerContext, bool convertSeparators);

  // A new, empty request record owned by the caller until destroyRequest.
  RequestRecord* createRequest();
  void destroyRequest(RequestRecord* request);
  // Sizes the scratch buffer by the scratch rule and returns it.
  MwData& reserveScratch(uint32_t n);

  // Header of `kind`, the status as a 32-bit integer, the end mark.
  bool sendStatus(int32_t kind, uint8_t status);
  // The same, followed by the bytes as a length-prefixed block.
  bool sendStatusData(int32_t kind, uint8_t status, const MwData& bytes);

  // parseServerEntry, then connectServer.
  bool connectEntry(const MwText& entry);
  // Cookie text for HTTP_COOKIE (browser cookies with references stripped,
  // then MarbleWickClient, then marblewick_cgiIP when setAffinity) and the
  // affinity value; either may come back empty.
  void buildCookieHeader(RequestRecord* request, MwText* cookieText,
                         MwText* affinityValue);
  // Finds a 28- or 36-character user reference in the request and stores
  // it in userReference.
  bool readUserReference(RequestRecord* request);
  // Splits the stored reference's prefix into a tag, or address and port.
  bool decodeUserReference(MwText* tagOut, MwText* addressOut,
                           MwText* portOut);

  int32_t tag() const { return tag_; }
  const MwText& definitionName() const { return definitionName_; }
  const MwText& serverEntry() const { return serverEntry_; }
  const char* affinityTag() const { return affinityTag_; }
  const char* serverAddress() const { return serverAddress_; }
  const char* serverPort() const { return serverPort_; }
  const char* userReference() const { return userReference_; }
  bool setAffinity() const { return setAffinity_ != 0; }

 protected:
  static constexpr uint32_t kAffinityTagSize = 32;
  static constexpr uint32_t kServerAddressSize = 16;
  static constexpr uint32_t kServerPortSize = 32;
  static constexpr uint32_t kUserReferenceSize = 128;

  int32_t tag_;
  MwData scratch_;
  MwText definitionName_;
  MwText serverEntry_;
  char* affinityTag_;
  char* serverAddress_;
  char* serverPort_;
  char* userReference_;
  uint8_t setAffinity_;
};

// A server entry taken apart: "host,port" or "tag,host,port". Fields hold
// at most 31 characters.
struct ServerEntry {
  char tag[32];
  char host[32];
  char port[32];
};
// False, with every field empty, for an entry of another shape or with a
// field longer than 31 characters.
bool parseServerEntry(const char* entry, ServerEntry* out);

// Strips the server prefix from the user references in text (in place).
void rewriteUserReference(MwText& text, char separator);
// Strips user-reference prefixes from a form-encoded body.
void rewriteFormBody(RequestRecord* request);

// True for a non-null client whose tag is 4212.
bool IsValidClient(const MwspClient* client);
