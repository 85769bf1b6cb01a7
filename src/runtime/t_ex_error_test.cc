/*
 * Tests the exception family: message formatting and its cut at 1024 characters, the copies of
 * records and context that TExOSException keeps, their zero-fill on destruction, and that a thread
 * started by TThread turns an allocation failure into a TExMemAllocError. Thrown objects are heap
 * pointers caught as TExError*, and each test deletes what it catches.
 */
#include "runtime/t_ex_error.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "runtime/t_thread.h"

namespace {

bool AllZero(const void* p, size_t n) {
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

TEST(TExError, MessageIsFormattedAndCut) {
  TExError number("count %d of %s", 5, "x");
  EXPECT_STREQ("count 5 of x", number.Message().cStr());
  TExError none(nullptr);
  EXPECT_STREQ("", none.Message().cStr());
  std::string longText(2000, 'a');
  TExError cut("%s", longText.c_str());
  // A 2000-character argument comes back cut to 1024 characters.
  EXPECT_EQ(1024u, cut.Message().length());
}

// A chain of `n` records with codes 100, 101, ... .
std::vector<TFaultRecord> Chain(int n) {
  std::vector<TFaultRecord> chain(n);
  for (int i = 0; i < n; ++i) {
    chain[i].code = 100 + i;
    // Each record's address points at its own element, so a copy can be checked for keeping the
    // original address.
    chain[i].address = &chain[i];
    chain[i].next = i + 1 < n ? &chain[i + 1] : nullptr;
  }
  // Returning the vector moves or elides it, so its buffer, and the `next` pointers into it, stay
  // valid for the caller.
  return chain;
}

TEST(TExOSException, TranslateFaultCopiesAtMostEightRecordsLinkedInOrder) {
  struct Case {
    int chain;
    int kept;
  };
  // Ten records overflow the eight slots, so the last two are dropped; an empty chain leaves every
  // slot zero.
  const Case kCases[] = {{0, 0}, {1, 1}, {8, 8}, {10, 8}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.chain);
    std::vector<TFaultRecord> chain = Chain(c.chain);
    // The record pointer is made null explicitly, since data() of an empty vector need not be
    // null.
    TFaultPointers pointers = {c.chain > 0 ? chain.data() : nullptr, nullptr};
    TExOSException* fault = nullptr;
    try {
      // TranslateFault ignores its code argument; the records carry their own codes, 100 onward.
      TranslateFault(11, &pointers);
    } catch (TExError* e) {
      fault = dynamic_cast<TExOSException*>(e);
      // Any other kind of TExError is deleted here, since the catcher owns it.
      if (fault == nullptr) delete e;
    }
    ASSERT_NE(nullptr, fault);
    EXPECT_STREQ("General Protection Fault", fault->Message().cStr());
    const TFaultRecord* records = fault->Records();
    for (int i = 0; i < c.kept; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(100u + i, records[i].code);
      EXPECT_EQ(&chain[i], records[i].address);
      // Linked to the next copy, never into the original chain.
      const TFaultRecord* next = i + 1 < c.kept ? &records[i + 1] : nullptr;
      EXPECT_EQ(next, records[i].next);
    }
    EXPECT_TRUE(AllZero(records + c.kept,
                        sizeof(TFaultRecord) * (kFaultRecordSlots - c.kept)));
    // No context was given, so the kept context stays all zero.
    EXPECT_TRUE(AllZero(&fault->Context(), sizeof(TFaultContext)));
    delete fault;
  }
}

TEST(TExOSException, NoPointersGiveZeroedCopies) {
  TExOSException fault(nullptr);
  EXPECT_STREQ("General Protection Fault", fault.Message().cStr());
  EXPECT_TRUE(AllZero(fault.Records(), sizeof(TFaultRecord) * 8));
  EXPECT_TRUE(AllZero(&fault.Context(), sizeof(TFaultContext)));
}

TEST(TExOSException, ContextIsCopiedAndStandsOnItsOwn) {
  auto context = std::make_unique<TFaultContext>();
  // A nonzero fill, so a part of the context that was not copied would show up as zeros.
  std::memset(context.get(), 0x5A, sizeof(TFaultContext));
#if defined(__x86_64__) && defined(__GLIBC__)
  // As the kernel and getcontext lay it out: pointing at its own area.
  context->uc_mcontext.fpregs = &context->__fpregs_mem;
#endif
  TFaultRecord record = {11, nullptr, nullptr};
  TFaultPointers pointers = {&record, context.get()};
  TExOSException fault(&pointers);
  const TFaultContext& copy = fault.Context();
#if defined(__x86_64__) && defined(__GLIBC__)
  // The copy's floating-point pointer points at the copy's own area, not at the original's.
  EXPECT_EQ(&copy.__fpregs_mem, copy.uc_mcontext.fpregs);
  // The registers and the floating-point area are compared apart, because the whole structures
  // differ in the fpregs pointer.
  EXPECT_EQ(0, std::memcmp(&copy.uc_mcontext.gregs, &context->uc_mcontext.gregs,
                           sizeof(copy.uc_mcontext.gregs)));
  EXPECT_EQ(0, std::memcmp(&copy.__fpregs_mem, &context->__fpregs_mem,
                           sizeof(copy.__fpregs_mem)));
#else
  // Elsewhere the copy is a plain memcpy, byte for byte the same.
  EXPECT_EQ(0, std::memcmp(&copy, context.get(), sizeof(TFaultContext)));
#endif
}

TEST(TExOSException, DestructorZeroFillsTheCopies) {
  // Building the exception in local storage lets its bytes be read after the destructor has run.
  alignas(TExOSException) unsigned char storage[sizeof(TExOSException)];
  auto context = std::make_unique<TFaultContext>();
  std::memset(context.get(), 0x5A, sizeof(TFaultContext));
  std::vector<TFaultRecord> chain = Chain(3);
  TFaultPointers pointers = {chain.data(), context.get()};
  TExOSException* fault = new (storage) TExOSException(&pointers);
  size_t recordsAt =
      reinterpret_cast<const unsigned char*>(fault->Records()) - storage;
  size_t contextAt =
      reinterpret_cast<const unsigned char*>(&fault->Context()) - storage;
  // Checking for nonzero bytes first shows that the zeros found afterwards come from the
  // destructor.
  ASSERT_FALSE(AllZero(storage + recordsAt, sizeof(TFaultRecord) * 8));
  ASSERT_FALSE(AllZero(storage + contextAt, sizeof(TFaultContext)));
  // An explicit destructor call, with no delete, because the storage is on the stack.
  fault->~TExOSException();
  EXPECT_TRUE(AllZero(storage + recordsAt, sizeof(TFaultRecord) * 8));
  EXPECT_TRUE(AllZero(storage + contextAt, sizeof(TFaultContext)));
}

// What a thread body saw of an allocation failure.
struct AllocationOutcome {
  bool caught = false;
  bool memAllocError = false;
  // Starts at 1, so a 0 read afterwards proves that Size() was stored.
  uint32_t size = 1;
  std::string message;

  void Record(TExError* e) {
    caught = true;
    message = e->Message().cStr();
    if (auto* alloc = dynamic_cast<TExMemAllocError*>(e)) {
      memAllocError = true;
      size = alloc->Size();
    }
    delete e;
  }
};

// Calls the allocation-failure handler that the thread finds installed,
// as operator new does when it runs out.
int32_t CallNewHandler(void* argument) {
  AllocationOutcome* outcome = static_cast<AllocationOutcome*>(argument);
  std::new_handler handler = std::get_new_handler();
  // With no handler installed the function returns, `caught` stays false, and RunOnWorker's checks
  // fail.
  if (handler == nullptr) return 1;
  try {
    // If the handler returned instead of throwing, nothing would be recorded and the checks after
    // the thread would fail.
    handler();
  } catch (TExError* e) {
    outcome->Record(e);
  }
  return 0;
}

class Worker : public TThread {
 public:
  // Worker only starts the body on a thread; its notifications are ignored.
  void OnNotify(uint32_t, bool) override {}
};

void RunOnWorker(TThread::RunFunction body, AllocationOutcome* outcome) {
  Worker worker;
  ASSERT_EQ(0, worker.Start(body, outcome));
  // The wait is bounded so that a stuck body fails the test instead of hanging it.
  EXPECT_EQ(kWaitSet, worker.WaitFor(10000));
  worker.Close();
  EXPECT_TRUE(outcome->caught);
  EXPECT_TRUE(outcome->memAllocError);
  EXPECT_EQ("Memory Allocation Error", outcome->message);
  // A new_handler is not told the size.
  EXPECT_EQ(0u, outcome->size);
}

TEST(TExMemAllocError, ThreadStartedByTThreadHasAllocationHandler) {
  AllocationOutcome outcome;
  RunOnWorker(&CallNewHandler, &outcome);
}

int32_t AllocateTooMuch(void* argument) {
  AllocationOutcome* outcome = static_cast<AllocationOutcome*>(argument);
  try {
    // A request of half the address space cannot be met, so operator new calls the installed
    // handler, which should throw a TExMemAllocError*.
    void* p = ::operator new(SIZE_MAX / 2);
    ::operator delete(p);
  } catch (TExError* e) {
    outcome->Record(e);
  } catch (...) {
  }
  return 0;
}

TEST(TExMemAllocError, FailedNewOnThreadThrowsMemAllocError) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators end the process instead";
#endif
  AllocationOutcome outcome;
  RunOnWorker(&AllocateTooMuch, &outcome);
}

}  // namespace
