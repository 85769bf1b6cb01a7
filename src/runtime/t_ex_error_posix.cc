#include <ucontext.h>

#include <cstring>

#include "runtime/t_ex_error.h"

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
