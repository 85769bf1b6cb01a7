#include "runtime/t_ex_error.h"

#include <cstdarg>
#include <cstddef>
#include <cstring>
#include <new>

namespace {

// A new_handler is told no size, so the exception carries 0.
void AllocationFailureHandler() { OnAllocationFailure(0); }

// A store the compiler may not drop although the object dies right after.
void ZeroFill(void* p, size_t n) {
  volatile unsigned char* bytes = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) bytes[i] = 0;
}

}  // namespace

TExError::TExError(const char* format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  message.formatV(format, args);
  va_end(args);
}

TExError::~TExError() = default;

TExOSException::TExOSException(const TFaultPointers* pointers)
    : TExError("General Protection Fault") {
  std::memset(records, 0, sizeof(records));
  std::memset(&context, 0, sizeof(context));
  if (pointers == nullptr) return;
  if (pointers->context != nullptr) {
    CopyFaultContext(&context, pointers->context);
  }
  // Copies link to the next slot, never into the original chain.
  const TFaultRecord* source = pointers->record;
  for (int i = 0; source != nullptr && i < kFaultRecordSlots; ++i) {
    records[i] = *source;
    records[i].next = nullptr;
    if (i > 0) records[i - 1].next = &records[i];
    source = source->next;
  }
}

TExOSException::~TExOSException() {
  ZeroFill(records, sizeof(records));
  ZeroFill(&context, sizeof(context));
}

TExMemAllocError::TExMemAllocError(uint32_t size)
    : TExError("Memory Allocation Error"), size(size) {}

void TranslateFault(uint32_t, const TFaultPointers* pointers) {
  throw new TExOSException(pointers);
}

void OnAllocationFailure(uint32_t size) {
  // The error object itself needs memory. When even that cannot be had,
  // operator new calls the handler again from inside this one; the inner
  // call ends the chain with std::bad_alloc instead of recursing until the
  // stack runs out.
  static thread_local bool handling = false;
  if (handling) throw std::bad_alloc();
  handling = true;
  TExMemAllocError* error = new (std::nothrow) TExMemAllocError(size);
  handling = false;
  if (error == nullptr) throw std::bad_alloc();
  throw error;
}

// Only the allocation-failure handler is installed. No translator of
// processor faults is: on POSIX systems a fault arrives as a process-wide
// signal, and C++ must not throw out of a signal handler; on Windows the
// translator of structured exceptions (_set_se_translator) is called by the
// C++ frame handler of Microsoft's compiler, which GCC's exceptions do not
// use. A fault is turned into a TExOSException by handing its record to
// TranslateFault from ordinary code.
void InstallThreadHandlers() {
  std::set_new_handler(&AllocationFailureHandler);
}
