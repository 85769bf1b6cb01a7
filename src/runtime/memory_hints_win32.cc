/*
 * Both hints do nothing here, and PrepareFill always reports false.
 */
#include "runtime/memory_hints.h"

void AdviseLargeFill(void*, size_t) {}

bool PrepareFill(void*, size_t) { return false; }
