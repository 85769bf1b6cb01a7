#include <cstdint>

#include "client/form_body.h"
#include "client/local_file.h"
#include "client/mwsp_client.h"
#include "client/user_reference.h"

namespace {

// The body as a byte block: its count, then its bytes, from memory or
// from its spool. False when a write fails or the spool cannot give the
// body it holds.
bool writeBody(MwspClient& client, const RequestRecord& request) {
  if (!request.spool.isOpen()) return client.writeData(request.body);
  if (request.spool.broken()) return false;
  // The capture keeps a spool within the protocol's count.
  const uint64_t length = request.spool.length();
  return client.writeInt(static_cast<uint32_t>(length)) &&
         client.writeSpool(request.spool);
}

}  // namespace

int64_t MwspClient::rawSendSpool(const BodySpool& /*spool*/,
                                 uint64_t /*offset*/, uint64_t /*count*/) {
  return kCannotSendFromFile;
}

bool MwspClient::writeSpool(const BodySpool& spool) {
  const uint64_t length = spool.length();
  if (!flush()) return false;
  if (beforeRawWrite() == 0) return false;
  uint64_t sent = 0;
  while (sent < length) {
    const int64_t n = rawSendSpool(spool, sent, length - sent);
    if (n == kCannotSendFromFile && sent == 0) break;
    if (n <= 0) {
      markUnhealthy();
      afterRawWrite();
      return false;
    }
    sent += static_cast<uint64_t>(n);
  }
  afterRawWrite();
  if (sent == length) return true;

  // The transport cannot send from the file (nothing of the body has gone
  // yet): it is read back and written through the buffer.
  bool wrote = true;
  if (!RequestRecord::ReadSpool(spool, [&](const char* bytes, uint32_t count) {
        wrote = write(bytes, count);
        return wrote;
      })) {
    // The count is out already: the connection cannot carry on.
    markUnhealthy();
    return false;
  }
  return wrote;
}

bool MwspClient::sendRequest(RequestRecord* request) {
  if (!IsValidRequest(request)) return false;
  if (!writeHeader(kRequestMessage, kProtocolWord)) return false;

  // The document time: the modification time of the file the request
  // names, low 32 bits; 0 when there is none.
  uint32_t documentTime = 0;
  const MwText& path = request->fields[RequestRecord::kPathTranslated].Value();
  int64_t modified = 0;
  if (path.length() > 0 && fileModificationTime(path.cStr(), &modified)) {
    documentTime = static_cast<uint32_t>(static_cast<uint64_t>(modified));
  }
  if (!writeInt(documentTime)) return false;

  // Most query strings hold no reference: they are not copied for nothing.
  Attribute& queryField = request->fields[RequestRecord::kQueryString];
  const MwText& query = queryField.Value();
  if (hasUserReference(query.cStr(), query.length(), '&')) {
    MwText rewritten(query);
    rewriteUserReference(rewritten, '&');
    queryField.SetValue(rewritten.cStr());
  }

  rewriteFormBody(request);
  if (!writeBody(*this, *request)) return false;

  MwText cookieText;
  MwText affinity;
  buildCookieHeader(request, &cookieText, &affinity);
  if (cookieText.length() > 0) {
    request->fields[RequestRecord::kHttpCookie].SetValue(cookieText.cStr());
  }
  if (affinity.length() > 0) {
    request->cookies[RequestRecord::kCookiePrepend].SetValue(affinity.cStr());
  }

  for (const Attribute& field : request->fields) {
    if (!writeAttribute(field)) return false;
  }
  return writeEndMark();
}
