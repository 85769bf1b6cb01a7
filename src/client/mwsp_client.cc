#include "client/mwsp_client.h"

#include <new>
#include <utility>

#include "client/fixed_text.h"

MwspClient::MwspClient() : tag_(kTag), setAffinity_(0) {
  // A scratch that cannot be had now is sized again by reserveScratch.
  (void)scratch_.reserve(kScratchMin);
}

MwspClient::~MwspClient() { tag_ = 0; }

void ServerAttempts::clear() {
  kept.clear();
  total = 0;
}

void ServerAttempts::add(const char* server, const char* cause) {
  ++total;
  if (kept.size() >= kKept) return;
  std::string text = server != nullptr ? server : "";
  if (text.size() > kServerTextLimit) text.resize(kServerTextLimit);
  kept.push_back(Attempt{std::move(text), cause != nullptr ? cause : ""});
}

void ServerAttempts::add(const char* host, const char* port,
                         const char* cause) {
  std::string server = host != nullptr ? host : "";
  server += ',';
  server += port != nullptr ? port : "";
  add(server.c_str(), cause);
}

RequestRecord* MwspClient::createRequest() {
  return new (std::nothrow) RequestRecord();
}

void MwspClient::destroyRequest(RequestRecord* request) {
  if (!IsValidRequest(request)) return;
  delete request;
}

MwData& MwspClient::reserveScratch(uint32_t n) {
  // A reservation that fails leaves the buffer as it was; the caller reads
  // the capacity it got.
  const uint32_t capacity = scratch_.capacity();
  if (n == 0) {
    if (capacity > kScratchMax) {
      (void)scratch_.reserve(kScratchMax);
    } else if (capacity < kScratchMin) {
      (void)scratch_.reserve(kScratchMin);
    }
    return scratch_;
  }
  if (n < kScratchMin) n = kScratchMin;
  if (n < kScratchMax && capacity > kScratchMax) {
    (void)scratch_.reserve(n);
  } else if (n > capacity) {
    (void)scratch_.reserve(n);
  }
  return scratch_;
}

bool MwspClient::sendStatus(uint32_t kind, uint8_t status) {
  if (!writeHeader(kind, kProtocolWord)) return false;
  if (!writeByteAsInt(status)) return false;
  return writeEndMark();
}

bool MwspClient::sendStatusData(uint32_t kind, uint8_t status,
                                const MwData& bytes) {
  if (!writeHeader(kind, kProtocolWord)) return false;
  if (!writeByteAsInt(status)) return false;
  if (!writeData(bytes)) return false;
  return writeEndMark();
}

bool MwspClient::processResponse(ChunkHandler handler, int32_t callerValue,
                                 void* callerContext, bool convertSeparators) {
  // One text serves every message: chunks are received straight into its
  // storage, and clearing keeps the storage for the next one.
  MwText text;
  for (;;) {
    uint32_t kind = 0;
    uint32_t marker = 0;
    if (!readHeader(&kind, &marker)) return false;
    if (marker != kProtocolWord) return false;

    switch (kind) {
      case kFileRequest:
        // False also means a file that was not sent, answered with status
        // 0: the server goes on with the answer. A reply cut short, or a
        // request whose end mark was wrong, leaves the stream broken:
        // nothing more can be read or sent in order.
        (void)serveFileRequest(text, convertSeparators);
        if (!healthy()) return false;
        break;
      case kBodyChunk:
      case kHeaderBlock:
        if (!readText(&text)) return false;
        if (!readEndMark()) return false;
        // The piece has come whole, so it is relayed even when its
        // acknowledgement cannot be sent: a server that sends ahead without
        // waiting leaves its next message unread, and no write is allowed
        // then; a connection that broke fails the next read.
        (void)sendStatus(kind, 1);
        break;
      case kEndOfResponse:
        if (!readEndMark()) return false;
        break;
      default:
        // An unknown kind is taken as a header alone.
        break;
    }

    if (handler != nullptr &&
        !handler(this, callerValue, static_cast<int32_t>(kind), text.cStr(),
                 text.length(), callerContext)) {
      return false;
    }
    text.clear();
    if (kind == kEndOfResponse) return true;
  }
}

void MwspClient::storeConnectedServer(const char* address,
                                      const char* portText) {
  copyFixed(serverAddress_, kServerAddressSize, address);
  copyFixed(serverPort_, kServerPortSize, portText);
}

bool IsValidClient(const MwspClient* client) {
  return client != nullptr && client->tag() == MwspClient::kTag;
}
