#include <cstdint>

#include "client/local_file.h"
#include "client/mwsp_client.h"

namespace {

// The body as a byte block: its count, then its bytes, from memory or
// piece by piece from its spool. False when a write fails or the spool
// cannot give the body it holds.
bool writeBody(MwspClient& client, const RequestRecord& request) {
  if (!request.spool.isOpen()) return client.writeData(request.body);
  if (request.spool.broken()) return false;
  // The capture keeps a spool within the protocol's count.
  const uint64_t length = request.spool.length();
  if (!client.writeInt(static_cast<uint32_t>(length))) return false;
  uint64_t sent = 0;
  const bool read = request.ReadBody([&](const char* bytes, uint32_t count) {
    if (!client.write(bytes, count)) return false;
    sent += count;
    return true;
  });
  return read && sent == length;
}

}  // namespace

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
