#include <cstring>

#include "client/mwsp_client.h"

namespace {

constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr uint32_t kFormTypeLength = sizeof(kFormType) - 1;

}  // namespace

void rewriteFormBody(RequestRecord* request) {
  if (!IsValidRequest(request)) return;
  MwData& body = request->body;
  if (body.storage() == nullptr) return;

  // Parameters after the type (a character set) do not matter: only the
  // first 33 characters after leading spaces are compared.
  MwText contentType(request->fields[RequestRecord::kContentType].Value());
  contentType.trimSpaces(false);
  MwText type;
  contentType.left(type, kFormTypeLength);
  if (type.length() != kFormTypeLength || !type.equalsNoCase(kFormType)) {
    return;
  }

  const uint32_t count = body.storedLength();
  if (count == 0) return;
  // The rewriting works on text; a body with a zero byte is not form data,
  // and cutting it at that byte would lose the rest. It travels as captured.
  if (std::memchr(body.storage(), '\0', count) != nullptr) return;
  // Most bodies hold no reference: they are not copied for nothing.
  if (!hasUserReference(body.storage(), count, '&')) return;

  MwText text;
  text.assign(body.storage(), count);
  if (text.length() != count) return;  // no room for the copy
  rewriteUserReference(text, '&');
  request->SetBody(text.storage(), text.length());
}
