#include <cstring>

#include "runtime/t_ex_error.h"

void CopyFaultContext(TFaultContext* dst, const TFaultContext* src) {
  // A CONTEXT holds no pointer into itself.
  std::memcpy(dst, src, sizeof(*dst));
}
