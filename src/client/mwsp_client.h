#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "client/file_request_roots.h"
#include "client/request_record.h"
#include "wire/drip_client.h"
#include "wire/mw_data.h"
#include "wire/mw_text.h"
#include "wire/mwsp_protocol.h"

class HealthMapping;
class LocalFile;
class MwspClient;
class Stanza;

// Called for every piece of the answer, in the order the server sent it:
// header blocks, body chunks, file requests (already answered) and finally
// kind 7 with no bytes. When count is non-zero a NUL follows the bytes
// (not counted); bytes is never null. Returning false ends the answer loop.
using ChunkHandler = bool (*)(MwspClient* client, int32_t callerValue,
                              int32_t kind, const char* bytes, uint32_t count,
                              void* context);

// The connection attempts of one server selection, in the order made. The
// first kKept are kept, the others only counted, so that a long server list
// cannot make the record grow without bound.
struct ServerAttempts {
  static constexpr size_t kKept = 8;
  // Longer entry texts are cut to this many bytes.
  static constexpr size_t kServerTextLimit = 64;
  struct Attempt {
    std::string server;  // "host,port", or an entry that could not be read
    std::string cause;   // why it failed; empty when it connected
  };

  void clear();
  // Notes one attempt; null texts count as empty.
  void add(const char* server, const char* cause);
  void add(const char* host, const char* port, const char* cause);

  std::vector<Attempt> kept;
  uint32_t total = 0;
};

// The client side of one request/response conversation with an
// application server: select and connect a server, send the request, relay
// the answer to a handler and serve the server's file requests. The byte
// transport is left to the derived class.
//
// Its members are defined by step: mwsp_client.cc (the object, the scratch
// buffer, the answer loop), server_selection.cc (selectServer,
// connectEntry, buildCookieHeader), user_reference.cc (readUserReference,
// decodeUserReference), request_assembly.cc (sendRequest, writeSpool) and
// file_request.cc (serveFileRequest). The free functions of those steps
// are declared in their own headers.
class MwspClient : public DripClient {
 public:
  static constexpr int32_t kTag = 4212;
  static constexpr uint32_t kScratchMin = 5120;
  static constexpr uint32_t kScratchMax = 32767;
  static constexpr uint32_t kDefaultIoTimeoutMs = 300000;
  // A file reply is read and sent in pieces of this size; a file no larger
  // is read whole before its size is sent.
  static constexpr uint32_t kFileChunkSize = 256u << 10;

  MwspClient();
  ~MwspClient() override;
  MwspClient(const MwspClient&) = delete;
  MwspClient& operator=(const MwspClient&) = delete;

  // Reads the path of a file request, answers it with a FileReply
  // (status 1 and the bytes, or status 0) and leaves the path in text.
  // False when the request could not be read (nothing is answered then),
  // when the file could not be sent, or when the answer failed. A file
  // outside the file request roots is answered like a missing one, and the
  // refusal is logged. A file larger than kFileChunkSize leaves in pieces
  // as it is read, after its size: when it turns out shorter than that size
  // the reply cannot be finished, and the stream is left unhealthy (the
  // conversation is over).
  [[nodiscard]] virtual bool serveFileRequest(MwText& text,
                                              bool convertSeparators);
  // Connects to one host and port.
  [[nodiscard]] virtual bool connectServer(const char* host,
                                           const char* portText) = 0;
  // Picks a server from the stanza's MARBLEWICK_SERVER list and
  // connects it: forced by argument, by user reference, or in fail-over
  // order. False when no attempt connected.
  [[nodiscard]] virtual bool selectServer(RequestRecord* request,
                                          Stanza* stanza,
                                          const MwText& clientName,
                                          bool singleRequest);
  // Writes the request as one RequestMessage. Edits the record on
  // the way: user-reference prefixes are stripped from the query string and
  // a form body, HTTP_COOKIE becomes the cookie text for the server and
  // HTTP_COOKIE_PREPEND the affinity value.
  [[nodiscard]] virtual bool sendRequest(RequestRecord* request);
  // Reads the answer message by message until EndOfResponse,
  // acknowledging header blocks and body chunks and answering file
  // requests. False at the first broken message or when the handler says
  // stop.
  [[nodiscard]] virtual bool processResponse(ChunkHandler handler,
                                             int32_t callerValue,
                                             void* callerContext,
                                             bool convertSeparators);

  // A new, empty request record owned by the caller until destroyRequest;
  // null when it cannot be had.
  RequestRecord* createRequest();
  // Destroys a valid record; does nothing for null or an invalid one.
  void destroyRequest(RequestRecord* request);
  // Sizes the scratch buffer by the scratch rule and returns it. A capacity
  // that cannot be had leaves the buffer as it was.
  MwData& reserveScratch(uint32_t n);
  MwData& scratch() { return scratch_; }

  // Writes the spool's bytes into the message, after what waits in the
  // buffer: straight from its file where the transport can send from one
  // (rawSendSpool), else read back piece by piece and written. False when a
  // send fails (the stream is then unhealthy) or the spool cannot give the
  // bytes it holds.
  [[nodiscard]] bool writeSpool(const BodySpool& spool);

  // Header of `kind`, the status as a 32-bit integer, the end mark.
  [[nodiscard]] bool sendStatus(uint32_t kind, uint8_t status);
  // The same, followed by the bytes as a length-prefixed block.
  [[nodiscard]] bool sendStatusData(uint32_t kind, uint8_t status,
                                    const MwData& bytes);

  // parseServerEntry, then connectServer. A malformed entry fails without
  // a connection attempt; it is noted among the attempts with its fault.
  [[nodiscard]] bool connectEntry(const MwText& entry);
  // Cookie text for HTTP_COOKIE (browser cookies with references stripped,
  // then MarbleWickClient, then marblewick_cgiIP when setAffinity) and the
  // affinity value; either may come back empty.
  void buildCookieHeader(RequestRecord* request, MwText* cookieText,
                         MwText* affinityValue);
  // Finds a 28- or 36-character user reference in the request and stores
  // it in userReference; false, leaving it unchanged, when there is none.
  [[nodiscard]] bool readUserReference(RequestRecord* request);
  // Splits the stored reference's prefix: a 28-character reference gives
  // its tag, a 36-character one its address and port. False for any other
  // length; outputs not concerned are left untouched.
  [[nodiscard]] bool decodeUserReference(MwText* tagOut, MwText* addressOut,
                                         MwText* portOut);

  // Where file requests may read; not confined until set.
  void setFileRequestRoots(FileRequestRoots roots) {
    fileRequestRoots_ = std::move(roots);
  }
  const FileRequestRoots& fileRequestRoots() const { return fileRequestRoots_; }

  // The host's memory of servers that are down, as the process maps it
  // (client/server_health.h); the selection consults it and records each
  // attempt there. None until set: every server is up.
  void setServerHealth(HealthMapping* health) { serverHealth_ = health; }

  int32_t tag() const { return tag_; }
  const MwText& definitionName() const { return definitionName_; }
  const MwText& serverEntry() const { return serverEntry_; }
  const char* affinityTag() const { return affinityTag_; }
  const char* serverAddress() const { return serverAddress_; }
  const char* serverPort() const { return serverPort_; }
  const char* userReference() const { return userReference_; }
  bool setAffinity() const { return setAffinity_ != 0; }
  // The attempts of the last selectServer, with those of connectServer
  // calls made since.
  const ServerAttempts& serverAttempts() const { return attempts_; }

 protected:
  static constexpr uint32_t kAffinityTagSize = 32;
  static constexpr uint32_t kServerAddressSize = 16;
  static constexpr uint32_t kServerPortSize = 32;
  static constexpr uint32_t kUserReferenceSize = 128;

  // Sends at most count bytes of the spool from offset straight
  // from its file: the count sent (0 when the file ends before offset), -1
  // on a failure, or kCannotSendFromFile when this transport cannot send
  // from the file (nothing was sent). That is the default.
  static constexpr int64_t kCannotSendFromFile = -2;
  virtual int64_t rawSendSpool(const BodySpool& spool, uint64_t offset,
                               uint64_t count);

  // Records the server that accepted a connection (both cut to fit).
  void storeConnectedServer(const char* address, const char* portText);

  int32_t tag_;
  MwData scratch_;
  MwText definitionName_;
  MwText serverEntry_;
  // Part of the object, so that constructing a client allocates nothing
  // beyond the object itself: new (std::nothrow) then reports every
  // allocation failure as null, with or without a throwing new_handler.
  char affinityTag_[kAffinityTagSize] = {};
  char serverAddress_[kServerAddressSize] = {};
  char serverPort_[kServerPortSize] = {};
  char userReference_[kUserReferenceSize] = {};
  uint8_t setAffinity_;
  ServerAttempts attempts_;  // emptied by each selectServer
  FileRequestRoots fileRequestRoots_;
  HealthMapping* serverHealth_ = nullptr;

 private:
  // Opens the requested file when it exists and the roots admit it; logs a
  // refusal.
  bool openRequestedFile(const char* path, LocalFile* file);
  // Answers a file request with the opened file.
  bool sendFileReply(LocalFile& file);
  // Answers a file request with status 0; false.
  bool answerNotAvailable();
};

// True for a non-null client whose tag is 4212.
bool IsValidClient(const MwspClient* client);
