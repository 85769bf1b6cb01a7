#pragma once

// Test fixture: while it lives, operator new on the calling thread serves
// `succeed` more allocations and then fails every one, as an exhausted heap
// does: the throwing forms call the installed new_handler (or throw
// std::bad_alloc without one), the nothrow forms give null. The test
// program's operator new and delete are replaced for this; other threads
// and the buffers' realloc are not affected. One at a time.
class FailingNew {
 public:
  explicit FailingNew(int succeed);
  ~FailingNew();
  FailingNew(const FailingNew&) = delete;
  FailingNew& operator=(const FailingNew&) = delete;

  // How many allocations were refused so far.
  int refused() const;
};
