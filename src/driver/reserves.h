// The three memory reserves set aside at start-up. During a shortage the
// allocator releases them in turn (user, then master, then system) and the
// garbage collector allocates them again when memory allows; a null
// pointer means that reserve is not held.
#pragma once

#include <cstdint>

extern void* user_reserve;
extern void* master_reserve;
extern void* system_reserve;

// Allocates the reserves whose configured size is greater than 0, in the
// order system, master, user. Returns false (after a message on standard
// error) when one of them cannot be had.
bool allocate_memory_reserves();
