#include "client/form_body.h"

#include <cstring>
#include <string>

#include "client/request_record.h"
#include "client/user_reference.h"

namespace {

constexpr char kFormType[] = "application/x-www-form-urlencoded";
constexpr uint32_t kFormTypeLength = sizeof(kFormType) - 1;

// Rewrites a spooled body in place: the rewrite only ever shortens the text,
// so what is written back never overtakes what is still to be read. A
// failure leaves the spool broken (BodySpool::broken), which fails the send.
void RewriteSpool(BodySpool& spool, const ReferenceForm& form) {
  PrefixStripper stripper(form);
  uint64_t writeAt = 0;
  bool wrote = true;
  std::string out;
  if (!RequestRecord::ReadSpool(spool, [&](const char* bytes, uint32_t count) {
        out.clear();
        stripper.feed(bytes, count, &out);
        wrote = spool.writeAt(writeAt, out.data(), out.size());
        writeAt += out.size();
        return wrote;
      })) {
    spool.markBroken();
    return;
  }
  if (!wrote) return;
  out.clear();
  stripper.finish(&out);
  if (!spool.writeAt(writeAt, out.data(), out.size())) return;
  (void)spool.truncate(writeAt + out.size());  // a failure marks it broken
}

}  // namespace

void rewriteFormBody(RequestRecord* request) {
  if (!IsValidRequest(request)) return;
  if (!request->spool.isOpen() && request->body.storage() == nullptr) return;

  // Parameters after the type (a character set) do not matter: only the
  // first 33 characters after leading spaces are compared.
  MwText contentType(request->fields[RequestRecord::kContentType].Value());
  contentType.trimSpaces(false);
  MwText type;
  contentType.left(type, kFormTypeLength);
  if (type.length() != kFormTypeLength || !type.equalsNoCase(kFormType)) {
    return;
  }
  if (request->BodyLength() == 0) return;

  // The rewriting works on text; a body with a zero byte is not form data,
  // and cutting it at that byte would lose the rest. It travels as captured.
  // Most bodies hold no reference: they are not copied for nothing.
  ReferenceFormScan scan('&');
  bool searching = true;
  bool zero = false;
  if (!request->ReadBody([&](const char* bytes, uint32_t count) {
        zero = std::memchr(bytes, '\0', count) != nullptr;
        if (searching) searching = scan.feed(bytes, count);
        return !zero;
      })) {
    return;
  }
  const ReferenceForm form = scan.finish();
  if (zero || !form.rewrites()) return;

  if (request->spool.isOpen()) {
    RewriteSpool(request->spool, form);
    request->bodyReference = RequestRecord::BodyReference();
    return;
  }
  PrefixStripper stripper(form);
  std::string text;
  stripper.feed(request->body.storage(), request->body.storedLength(), &text);
  stripper.finish(&text);
  request->SetBody(text.data(), static_cast<uint32_t>(text.size()));
}
