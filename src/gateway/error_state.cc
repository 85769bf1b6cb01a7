/*
 * Maps error codes to fixed message texts, keeps the code and detail of the process-wide error
 * record, and renders them as an HTML error page. A step sets its code with SetError, and may add
 * a detail with SetErrorDetail. BuildErrorPage then fills the built-in template with the code, its
 * message and that detail. GetErrorPage decides between the built-in page and a file named by the
 * client definition's ERROR_HTML option, and falls back to the 609 page when that file cannot be
 * read whole. Every returned pointer refers to a reused buffer, either `page` or the client's
 * scratch.
 */
#include "gateway/error_state.h"

#include <cstdarg>
#include <cstdio>

#include "client/mwsp_client.h"
#include "gateway/client_rules.h"
#include "gateway/front_end.h"

namespace {

// One table row. Codes are unique, so the order of rows does not affect lookup.
struct CodeMessage {
  int32_t code;
  const char* message;
};

// "occured" and "connectiion" are the texts users and their scripts know.
constexpr CodeMessage kMessages[] = {
    {601, "Unable to initialize the client's environment."},
    {602,
     "Unable to connect to the application server.  Check the application "
     "server process is running."},
    {603, "Unable to prepare an application server request."},
    {604,
     "Unable to send a request to the application server.  Check the "
     "application server process is running."},
    {605,
     "The client encountered problems in communicating with the application "
     "server. Please check events.log for further information."},
    {606, "The HTTP header received from the application server is invalid."},
    {607, "Reserved"},
    {608, "An internal client error has occured."},
    {609,
     "The client error HTML file (ERROR_HTML) can not be found or is not "
     "accessible."},
    {610, "Unable to allocate application server's client."},
    {611, "Unhandled exception caught in the client."},
    {612, "Unable to destroy request."},
    {613, "Unable to destroy connectiion"},
};

// Returned for any code missing from kMessages, including 600 and 200.
constexpr const char kUnknownCodeMessage[] =
    "The specified error code is unknown or invalid.";

}  // namespace

// A linear scan of 13 rows; for example, 609 returns the ERROR_HTML message and 614 returns
// kUnknownCodeMessage.
const char* ErrorMessage(int32_t code) {
  for (const CodeMessage& entry : kMessages) {
    if (entry.code == code) return entry.message;
  }
  return kUnknownCodeMessage;
}

ErrorState::ErrorState() : code(600) { Reset(); }

void ErrorState::Reset() {
  code = 600;
  detail.clear();
  spare.clear();
  page.clear();
}

// Passing a null detail empties it; BuildErrorPage depends on this to drop a stale detail.
void ErrorState::SetError(int32_t newCode, const char* newDetail) {
  code = newCode;
  detail.assign(newDetail);
}

void ErrorState::SetErrorDetail(const char* fmt, ...) {
  // This returns before formatV, so an empty format never reaches the formatter, and the code is
  // kept.
  if (fmt == nullptr || *fmt == '\0') {
    detail.clear();
    return;
  }
  va_list args;
  va_start(args, fmt);
  detail.formatV(fmt, args);
  va_end(args);
}

const char* ErrorState::BuildErrorPage(int32_t pageCode) {
  page.clear();
  // For example, with code 602 and a detail set, a request for page 609 changes the code to 609
  // and shows an empty detail.
  if (pageCode != code) SetError(pageCode, nullptr);
  // The argument order matches the template's %d, %s, %s.
  page.format(kErrorPageTemplate, pageCode, ErrorMessage(pageCode),
              detail.cStr());
  return page.cStr();
}

namespace {

// The bytes of the page file, terminated, in the client's scratch buffer;
// null when the file cannot be read whole.
const char* ReadPageFile(MwspClient* client, const char* path) {
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return nullptr;
  long size = -1;
  // size stays -1 when the seek fails, and ftell gives -1 on error; the check below rejects both.
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  // size + 1 must fit the buffer's 32-bit sizes.
  if (size < 0 || static_cast<unsigned long>(size) >= UINT32_MAX) {
    std::fclose(file);
    return nullptr;
  }
  // Measuring moved the position to the end; reading must start at byte 0.
  std::rewind(file);
  uint32_t byteCount = static_cast<uint32_t>(size);
  // One extra byte is reserved for the terminator written below.
  MwData& scratch = client->reserveScratch(byteCount + 1);
  // A buffer that could not grow stays as it was; reading into it anyway
  // would run past its end.
  if (scratch.capacity() < byteCount + 1 ||
      std::fread(scratch.storage(), 1, byteCount, file) != byteCount) {
    std::fclose(file);
    return nullptr;
  }
  // The terminator makes the bytes usable as the C string that callers expect; the length counts
  // it.
  scratch.storage()[byteCount] = '\0';
  scratch.setLength(byteCount + 1);
  std::fclose(file);
  return scratch.storage();
}

}  // namespace

const char* GetErrorPage(MwspClient* client, int32_t code) {
  // Code 601 is returned before the client or definition is consulted.
  if (code == 601) return errorState.BuildErrorPage(code);
  // Without a loaded definition both options read empty: the built-in page.
  if (!IsValidClient(client)) return errorState.BuildErrorPage(code);
  MwText reportClientError = ReadClientOption("REPORTCLIENTERROR");
  MwText errorHtml = ReadClientOption("ERROR_HTML");
  // When REPORTCLIENTERROR is true, it takes precedence over a configured ERROR_HTML.
  if (errorHtml.length() == 0 || IsOptionTrue(reportClientError)) {
    return errorState.BuildErrorPage(code);
  }
  const char* page = ReadPageFile(client, errorHtml.cStr());
  // The earlier code and detail are replaced by 609 with an empty detail.
  if (page == nullptr) return errorState.BuildErrorPage(609);
  return page;
}
