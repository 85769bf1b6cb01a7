/*
 * Starts handle-less with both flags clear; Configure closes any handle before storing new flags.
 */
#include "runtime/t_event.h"

TEvent::TEvent() : handle(nullptr), initiallySet(0), manualReset(0) {}

TEvent::~TEvent() { Close(); }

void TEvent::Configure(bool manual, bool initially) {
  Close();
  manualReset = manual ? 1 : 0;
  initiallySet = initially ? 1 : 0;
}
