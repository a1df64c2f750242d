// The memory reserves and their allocation at start-up.
#include "driver/reserves.h"

#include <cstdio>

#include "driver/settings.h"
#include "memory/allocate.h"

void* user_reserve = nullptr;
void* master_reserve = nullptr;
void* system_reserve = nullptr;

namespace {

bool allocate_reserve(void** reserve, int64_t size, const char* name) {
  if (size <= 0) return true;
  // Permanent: the collector must never take a reserve for garbage.
  *reserve = allocate_permanent(size_t(size));
  if (*reserve) return true;
  std::fprintf(stderr, "Cannot allocate the %s reserve of %lld bytes.\n", name, (long long)size);
  return false;
}

}  // namespace

bool allocate_memory_reserves() {
  return allocate_reserve(&system_reserve, system_reserve_size, "system") &&
         allocate_reserve(&master_reserve, master_reserve_size, "master") &&
         allocate_reserve(&user_reserve, user_reserve_size, "user");
}
