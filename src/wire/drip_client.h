#pragma once

#include "wire/drip.h"

// The client end of the message stream. It adds nothing to Drip; the client
// classes derive from it and supply the transport.
class DripClient : public Drip {
 public:
  ~DripClient() override = default;
};
