#include <cstring>
#include <new>

#include "runtime/t_ex_error.h"

namespace {

// A new_handler is told no size, so the exception carries 0.
void AllocationFailureHandler() { OnAllocationFailure(0); }

}  // namespace

// Only the allocation-failure handler is installed. A translator of
// structured exceptions (_set_se_translator) is called by the C++ frame
// handler of Microsoft's compiler; the exceptions of GCC's runtime never
// call it, so with this compiler a fault ends the process as it would
// without a translator. A fault is turned into a TExOSException by handing
// its record to TranslateFault from ordinary code.
void InstallThreadHandlers() {
  std::set_new_handler(&AllocationFailureHandler);
}

void CopyFaultContext(TFaultContext* dst, const TFaultContext* src) {
  // A CONTEXT holds no pointer into itself.
  std::memcpy(dst, src, sizeof(*dst));
}
