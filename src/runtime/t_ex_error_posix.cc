#include <ucontext.h>

#include <cstring>
#include <new>

#include "runtime/t_ex_error.h"

namespace {

// A new_handler is told no size, so the exception carries 0.
void AllocationFailureHandler() { OnAllocationFailure(0); }

}  // namespace

// POSIX has no per-thread translator of processor faults: a fault arrives
// as a process-wide signal, and C++ must not throw out of a signal handler.
// So only the allocation-failure handler is installed here; a fault is
// turned into a TExOSException by handing its record to TranslateFault
// from ordinary code.
void InstallThreadHandlers() {
  std::set_new_handler(&AllocationFailureHandler);
}

void CopyFaultContext(TFaultContext* dst, const TFaultContext* src) {
  std::memcpy(dst, src, sizeof(*dst));
#if defined(__x86_64__) && defined(__GLIBC__)
  // glibc's x86-64 context points at its own floating-point area; the copy
  // points at the copy's, which lives as long as the exception.
  if (src->uc_mcontext.fpregs ==
      reinterpret_cast<const struct _libc_fpstate*>(&src->__fpregs_mem)) {
    dst->uc_mcontext.fpregs = &dst->__fpregs_mem;
  }
#endif
}
