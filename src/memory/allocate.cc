// The allocation interface over the C library. Each block carries a small
// header with its size and the permanent/collectable bit, the same facts
// the driver's own allocator keeps in its header word. Small ordinary
// blocks (up to 256 bytes, in classes of 16) are kept on a free list per
// class when freed and handed out again in constant time; the interpreter
// makes and drops such blocks by the million. Sanitizer builds leave the
// lists out, so that every use after a free is still caught.
#include "memory/allocate.h"

#include <cstdlib>
#include <cstring>

int allocation_privilege = PRIVILEGE_USER;
bool out_of_memory = false;
long allocation_failure_countdown = -1;

namespace {

constexpr uint64_t kPermanentBit = uint64_t(1) << 63;

struct block_header {
  uint64_t size_and_flags;  // usable size; top bit set for permanent blocks
  uint64_t pad;             // keeps the payload 16-byte aligned
};

size_t bytes_in_use = 0;
size_t blocks_in_use = 0;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepFreeLists = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kKeepFreeLists = false;
#else
constexpr bool kKeepFreeLists = true;
#endif
#else
constexpr bool kKeepFreeLists = true;
#endif

constexpr size_t kClassStep = 16;
constexpr size_t kSmallestClassBytes = kClassStep;
constexpr size_t kLargestSmallBytes = 256;
constexpr size_t kClassCount = kLargestSmallBytes / kClassStep;
// At most this many bytes wait on the free lists; beyond it freed blocks go
// back to the C library, so a burst of small blocks cannot hold memory that
// larger requests need.
constexpr size_t kMostCachedBytes = size_t(32) << 20;

struct free_link {
  free_link* next;
};
free_link* free_lists[kClassCount] = {};
size_t cached_bytes = 0;

// The class of a small request (its block holds (class + 1) * 16 bytes).
inline size_t class_of(size_t bytes) { return (bytes - 1) / kClassStep; }
inline bool is_small(size_t bytes) { return bytes <= kLargestSmallBytes; }
inline size_t class_bytes(size_t cls) { return (cls + 1) * kClassStep; }

bool injected_failure() {
  if (allocation_failure_countdown < 0) return false;
  if (allocation_failure_countdown > 0) allocation_failure_countdown--;
  return allocation_failure_countdown == 0;
}

void* allocate_with_flags(size_t bytes, uint64_t flags) {
  if (injected_failure()) {
    out_of_memory = true;
    return nullptr;
  }
  if (kKeepFreeLists && flags == 0 && is_small(bytes)) {
    size_t cls = class_of(bytes < kSmallestClassBytes ? kSmallestClassBytes : bytes);
    block_header* header;
    if (free_link* link = free_lists[cls]) {
      free_lists[cls] = link->next;
      cached_bytes -= class_bytes(cls);
      header = reinterpret_cast<block_header*>(link) - 1;
    } else {
      header = static_cast<block_header*>(std::malloc(sizeof(block_header) + class_bytes(cls)));
      if (!header) {
        out_of_memory = true;
        return nullptr;
      }
    }
    header->size_and_flags = bytes;
    header->pad = 0;
    bytes_in_use += bytes;
    blocks_in_use += 1;
    return header + 1;
  }
  auto* header = static_cast<block_header*>(std::malloc(sizeof(block_header) + bytes));
  if (!header) {
    out_of_memory = true;
    return nullptr;
  }
  header->size_and_flags = bytes | flags;
  header->pad = 0;
  bytes_in_use += bytes;
  blocks_in_use += 1;
  return header + 1;
}

block_header* header_of(const void* block) {
  return const_cast<block_header*>(static_cast<const block_header*>(block)) - 1;
}

}  // namespace

void* allocate_block(size_t bytes) { return allocate_with_flags(bytes, 0); }

void* allocate_permanent(size_t bytes) {
  void* p = allocate_with_flags(bytes, kPermanentBit);
  if (!p) {
    int saved = allocation_privilege;
    allocation_privilege = PRIVILEGE_SYSTEM;
    p = allocate_with_flags(bytes, kPermanentBit);
    allocation_privilege = saved;
  }
  return p;
}

void* allocate_permanent_zeroed(size_t count, size_t size) {
  if (count == 0 || size == 0) return nullptr;
  if (count > SIZE_MAX / size) return nullptr;
  void* p = allocate_permanent(count * size);
  if (p) std::memset(p, 0, count * size);
  return p;
}

void free_block(void* block) {
  if (!block) return;
  block_header* header = header_of(block);
  bytes_in_use -= header->size_and_flags & ~kPermanentBit;
  blocks_in_use -= 1;
  // Ordinary small blocks were made with their class's full size.
  size_t bytes = header->size_and_flags;
  if (kKeepFreeLists && (bytes & kPermanentBit) == 0 && is_small(bytes)) {
    size_t cls = class_of(bytes < kSmallestClassBytes ? kSmallestClassBytes : bytes);
    if (cached_bytes + class_bytes(cls) <= kMostCachedBytes) {
      auto* link = reinterpret_cast<free_link*>(block);
      link->next = free_lists[cls];
      free_lists[cls] = link;
      cached_bytes += class_bytes(cls);
      return;
    }
  }
  std::free(header);
}

size_t block_size(const void* block) { return header_of(block)->size_and_flags & ~kPermanentBit; }

void* reallocate_block(void* block, size_t bytes) {
  if (!block) return allocate_block(bytes);
  block_header* header = header_of(block);
  size_t old_size = header->size_and_flags & ~kPermanentBit;
  if (old_size >= bytes) return block;
  void* fresh = allocate_with_flags(bytes, header->size_and_flags & kPermanentBit);
  if (!fresh) return nullptr;
  std::memcpy(fresh, block, old_size);
  free_block(block);
  return fresh;
}

size_t allocated_bytes() { return bytes_in_use; }
size_t allocated_block_count() { return blocks_in_use; }
