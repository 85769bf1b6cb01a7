#pragma once

#include <cstdint>

#include "wire/mw_text.h"

// The process-wide error record: the code of the step under way, the detail
// text that step left, and the last error page built. Main thread only.
class ErrorState {
 public:
  // Code 600, every text empty.
  ErrorState();
  ErrorState(const ErrorState&) = delete;
  ErrorState& operator=(const ErrorState&) = delete;

  // Code 600; detail, spare and page emptied.
  void Reset();
  // Sets the code; the detail becomes the text, or empty for null.
  void SetError(int32_t newCode, const char* newDetail);
  // A null or empty format empties the detail; otherwise the detail becomes
  // the formatted text, cut at 1024 characters. The code stays.
  void SetErrorDetail(const char* fmt, ...)
      __attribute__((format(printf, 2, 3)));
  // Builds the page for pageCode from the built-in template. A code other
  // than the current one becomes current with an empty detail, so a detail
  // shows only on the page of the step that set it. The text is `page` and
  // stays valid until the next call.
  const char* BuildErrorPage(int32_t pageCode);

  int32_t code;
  MwText detail;
  MwText spare;  // emptied by Reset, not used otherwise
  MwText page;
};

// The message of an error code; "The specified error code is unknown or
// invalid." for codes without one.
const char* ErrorMessage(int32_t code);

// The built-in page: code, message and detail, in that order.
inline constexpr const char kErrorPageTemplate[] =
    "<html><head><title>Client Error</title></head><body><h3>Client/Plug-in "
    "Error</h3>Error Code: %d<br /><p>%s</p><p>%s</p></body></html>";

class MwspClient;

// The page for code: the built-in one, or with a valid client, a loaded
// definition, "ERROR_HTML" set and "REPORTCLIENTERROR" not true, the bytes
// of that file unchanged (then valid until the client is destroyed or its
// scratch buffer is sized again). A page file that cannot be read whole
// gives the built-in page for 609. Never null.
const char* GetErrorPage(MwspClient* client, int32_t code);
