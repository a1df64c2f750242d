// The driver's one allocation interface. Every block the driver keeps goes
// through here, so that the reserves, the privilege levels and the garbage
// collector's collectable/permanent distinction apply to all of it.
// Ordinary blocks are collectable; permanent blocks (long-lived driver
// tables) are never freed by the collector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

enum allocation_privilege_level : int {
  PRIVILEGE_USER = 0,
  PRIVILEGE_MASTER = 1,
  PRIVILEGE_SYSTEM = 2,
};

extern int allocation_privilege;
// Set when an allocation failed; callers raise "Out of memory\n" where they can.
extern bool out_of_memory;

// Ordinary, collectable block of `bytes` bytes, or nullptr.
void* allocate_block(size_t bytes);
// Permanent block, not collectable; a first failure is retried once with
// system privilege.
void* allocate_permanent(size_t bytes);
// Permanent block of count * size zero bytes; nullptr for a count or size of 0.
void* allocate_permanent_zeroed(size_t count, size_t size);
void free_block(void* block);
// The same block when it is already large enough, else a new block with the
// old contents (the old one freed); nullptr when no block can be had (the
// old one is then kept).
void* reallocate_block(void* block, size_t bytes);
// Usable size of a block.
size_t block_size(const void* block);

// For tests of the out-of-memory paths: when positive, the allocation that
// brings the countdown to 0 fails (and every later one while it stays 0),
// as if the system had no memory left. -1 (the default) disables it.
extern long allocation_failure_countdown;

// Memory held in blocks right now, and blocks in use (for status texts and tests).
size_t allocated_bytes();
size_t allocated_block_count();

// A standard allocator over the interface, for driver-internal containers.
template <typename T>
struct block_allocator {
  using value_type = T;
  block_allocator() = default;
  template <typename U>
  block_allocator(const block_allocator<U>&) {}
  T* allocate(size_t n) {
    void* p = allocate_block(n * sizeof(T));
    if (!p) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) { free_block(p); }
  template <typename U>
  bool operator==(const block_allocator<U>&) const { return true; }
};
