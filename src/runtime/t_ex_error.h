#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <ucontext.h>
#endif

#include <cstdint>

#include "wire/mw_text.h"

// The runtime's exception family. The derived kinds are thrown as pointers
// to heap objects; whoever catches one (as TExError*) owns and deletes it.
// Nothing in the system catches them: one that leaves a thread's body ends
// the process.
class TExError {
 public:
  // The message formatted printf-style, at most 1024 characters; a null
  // format leaves it empty.
  explicit TExError(const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  virtual ~TExError();
  TExError(const TExError&) = delete;
  TExError& operator=(const TExError&) = delete;

  const MwText& Message() const { return message; }

 private:
  MwText message;
};

// One record of a processor fault, linked to the next record of its chain.
// A POSIX signal handler fills one from its siginfo_t (the signal number as
// code, si_addr as address); on Windows the exception record gives its code
// and address.
struct TFaultRecord {
  uint32_t code;
  void* address;
  TFaultRecord* next;  // null at the end of the chain
};

// The processor context of a fault, as a signal handler receives it, or on
// Windows as a structured exception reports it. The exception keeps a copy,
// so the system's own type is needed here, and with it the system's header.
#ifdef _WIN32
using TFaultContext = CONTEXT;
#else
using TFaultContext = ucontext_t;
#endif

// What the fault translator gets: the first record of the chain and the
// context, either of which may be null.
struct TFaultPointers {
  const TFaultRecord* record;
  const TFaultContext* context;
};

inline constexpr int kFaultRecordSlots = 8;

// A processor fault. Keeps copies of the first 8 records of the chain,
// linked among themselves, and of the context; the slots and the context
// that were not copied are zero. The destructor zero-fills both copies.
class TExOSException : public TExError {
 public:
  // "General Protection Fault", whatever the fault. Null pointers give
  // zero-filled copies.
  explicit TExOSException(const TFaultPointers* pointers);
  ~TExOSException() override;

  const TFaultRecord* Records() const { return records; }
  const TFaultContext& Context() const { return context; }

 private:
  TFaultRecord records[kFaultRecordSlots];
  TFaultContext context;
};

// A failed memory allocation: "Memory Allocation Error".
class TExMemAllocError : public TExError {
 public:
  explicit TExMemAllocError(uint32_t size);

  // The size that could not be allocated; 0 when the allocator did not
  // tell it.
  uint32_t Size() const { return size; }

 private:
  uint32_t size;
};

// Installs the allocation-failure handler (process-wide: it then applies to
// every thread, the main thread included) that throws a TExMemAllocError*.
// Every thread that TThread starts calls it first.
void InstallThreadHandlers();

// Throws a new TExOSException made from `pointers`. A signal handler must
// not throw; a fault is handed here from ordinary code, e.g. after a jump
// out of the handler.
[[noreturn]] void TranslateFault(uint32_t code, const TFaultPointers* pointers);

// Throws a new TExMemAllocError(size); std::bad_alloc when that object
// cannot be allocated either.
[[noreturn]] void OnAllocationFailure(uint32_t size);

// Copies a fault context so that the copy stands on its own (no pointer
// into the original). Platform-specific.
void CopyFaultContext(TFaultContext* dst, const TFaultContext* src);
