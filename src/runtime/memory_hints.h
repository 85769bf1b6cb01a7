#pragma once

#include <cstddef>

// Hints for a large buffer that is about to be written from start to end,
// such as a request body read from standard input. Neither changes what the
// buffer holds, and both leave a range that is too small, or a system that
// does not know the hint, as it is.
//
// Filling fresh memory one page at a time costs one page fault per 4 KiB;
// on a virtual machine that is most of the cost of capturing a large body.

// Asks that the whole buffer be backed by large pages where the system
// allows; nothing becomes resident by this call.
void AdviseLargeFill(void* bytes, size_t count);

// Makes the pages of this part of the buffer present in one call, just
// before it is written. True when they were made present; false when the
// range is too small to matter, or the system refused (the first write
// then faults the pages in as usual).
bool PrepareFill(void* bytes, size_t count);
