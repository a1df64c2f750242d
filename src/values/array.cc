// Array records: creation with the size limit and owner accounting, release,
// shrinking, slices and the set operations behind the array operators
// (+, -, &) and the union of sorted arrays. Every result is a new counted
// reference; arguments are never taken over.
#include "values/array.h"

#include <cstring>

#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "memory/allocate.h"
#include "values/alist.h"
#include "world/object.h"
#include "world/wizlist.h"

array null_array = {0, 1, nullptr};

int64_t num_arrays = 0;
int64_t total_array_size = 0;

namespace {

// The bytes the status texts show for an array of n elements.
constexpr int64_t status_bytes(size_t n) { return int64_t(n) * 8 + 8; }

void charge_owner(wiz_entry* owner, int64_t elements) {
  if (owner) owner->size_array = int32_t(uint32_t(owner->size_array) + uint32_t(elements));
}

// Allocates a record of n zeros charged to current_object's creator.
array* allocate_array_record(size_t n) {
  if (n == 0) {
    add_array_ref(&null_array);
    return &null_array;
  }
  if (n > UINT32_MAX || n > (SIZE_MAX - sizeof(array)) / sizeof(svalue))
    raise_runtime_error("Out of memory\n");
  auto* a = static_cast<array*>(allocate_block(sizeof(array) + n * sizeof(svalue)));
  if (!a) raise_runtime_error("Out of memory\n");
  a->size = uint32_t(n);
  a->ref = 1;
  a->owner = current_object ? current_object->wizlist_entry : nullptr;
  const svalue zero = number_value(0);
  for (size_t i = 0; i < n; i++) a->item[i] = zero;
  charge_owner(a->owner, int64_t(n));
  num_arrays++;
  total_array_size += status_bytes(n);
  return a;
}

// Gives the record back; its elements must already be released or moved.
void free_array_record(array* a) {
  charge_owner(a->owner, -int64_t(a->size));
  num_arrays--;
  total_array_size -= status_bytes(a->size);
  free_block(a);
}

// Copies a..a+n into raw storage, counting references.
void copy_values(svalue* to, const svalue* from, size_t n) {
  for (size_t i = 0; i < n; i++) copy_value_into(&to[i], &from[i]);
}

}  // namespace

void* allocate_scratch_block(size_t bytes) {
  if (bytes == 0) return nullptr;
  void* p = allocate_block(bytes);
  if (!p) raise_runtime_error("Out of memory\n");
  return p;
}

void free_scratch_block(void* block) {
  if (block) free_block(block);
}

array* new_array(int32_t n) {
  if (n < 0 || n > MAX_ARRAY_SIZE) raise_runtime_error("Illegal array size: %d.\n", n);
  return allocate_array_record(size_t(n));
}

array* new_array_unlimited(size_t n) { return allocate_array_record(n); }

namespace {

// Arrays whose count reached 0 wait here to have their elements released,
// so that releasing a deeply nested structure does not recurse once per
// level. A dead record's owner field links it into the list; the owner has
// been uncharged by then.
array* arrays_to_free = nullptr;
bool freeing_arrays = false;

void queue_for_freeing(array* a) {
  charge_owner(a->owner, -int64_t(a->size));
  a->owner = reinterpret_cast<wiz_entry*>(arrays_to_free);
  arrays_to_free = a;
}

}  // namespace

void release_array(array* a) {
  // The empty array is a static record; its count only matters to the
  // garbage collector's recount, and it must never be freed.
  if (a == &null_array) {
    if (a->ref > 0) a->ref--;
    return;
  }
  if (--a->ref > 0) return;
  queue_for_freeing(a);
  if (freeing_arrays) return;  // the loop below, further up, frees it
  freeing_arrays = true;
  struct end_of_freeing {
    ~end_of_freeing() { freeing_arrays = false; }
  } end;
  while (arrays_to_free) {
    array* dead = arrays_to_free;
    arrays_to_free = reinterpret_cast<array*>(dead->owner);
    for (uint32_t i = 0; i < dead->size; i++) release_value(&dead->item[i]);
    num_arrays--;
    total_array_size -= status_bytes(dead->size);
    free_block(dead);
  }
}

void free_empty_array(array* a) {
  if (a == &null_array) {
    if (a->ref > 0) a->ref--;
    return;
  }
  free_array_record(a);
}

array* shrink_array(array* a, size_t n) {
  if (n >= a->size) return a;
  // Whatever lies beyond the new end is dropped here, so callers may leave
  // counted values there.
  for (size_t i = n; i < a->size; i++) {
    release_value(&a->item[i]);
    a->item[i] = number_value(0);
  }
  array* b = nullptr;
  if (n * 2 <= a->size) {
    // Few survivors: move them into a fitting record. When that block
    // cannot be had, shortening in place below is just as correct.
    if (n == 0) {
      add_array_ref(&null_array);
      b = &null_array;
    } else if ((b = static_cast<array*>(allocate_block(sizeof(array) + n * sizeof(svalue))))) {
      b->size = uint32_t(n);
      b->ref = 1;
      b->owner = a->owner;
      std::memcpy(static_cast<void*>(b->item), a->item, n * sizeof(svalue));
      charge_owner(b->owner, int64_t(n));
      num_arrays++;
      total_array_size += status_bytes(n);
    }
  }
  if (b) {
    free_empty_array(a);
    return b;
  }
  int64_t dropped = int64_t(a->size) - int64_t(n);
  charge_owner(a->owner, -dropped);
  total_array_size -= dropped * 8;
  a->size = uint32_t(n);
  return a;
}

void zero_destructed_element(svalue* v) {
  if (v->type == T_OBJECT && is_destructed(v->u.ob)) {
    free_object(v->u.ob);
    put_number(v, 0);
  }
}

array* slice_array(array* a, int32_t start, int32_t end) {
  if (start < 0) start = 0;
  if (end >= int32_t(a->size)) end = int32_t(a->size) - 1;
  if (end < start) {
    add_array_ref(&null_array);
    return &null_array;
  }
  size_t n = size_t(end - start) + 1;
  array* r = allocate_array_record(n);
  array_guard guard(r);
  copy_values(r->item, &a->item[start], n);
  return guard.take();
}

array* add_arrays(array* a, array* b) {
  int64_t n = int64_t(a->size) + int64_t(b->size);
  if (n > MAX_ARRAY_SIZE) raise_runtime_error("Illegal array size: %d.\n", int32_t(n > INT32_MAX ? INT32_MAX : n));
  array* r = allocate_array_record(size_t(n));
  array_guard guard(r);
  copy_values(r->item, a->item, a->size);
  copy_values(r->item + a->size, b->item, b->size);
  return guard.take();
}

array* sorted_array_copy(array* a) {
  uint32_t n = a->size;
  if (n == 0) {
    add_array_ref(&null_array);
    return &null_array;
  }
  // Normalise the keys into a scratch record first, then move them into
  // the result in sorted order.
  array_guard keys(allocate_array_record(n));
  for (uint32_t i = 0; i < n; i++) copy_alist_key(&keys->item[i], &a->item[i]);
  scratch_buffer<uint32_t> perm(n);
  for (uint32_t i = 0; i < n; i++) perm[i] = i;
  sort_alist_permutation(keys->item, perm.items, n);
  array* r = allocate_array_record(n);
  for (uint32_t i = 0; i < n; i++) r->item[i] = keys->item[perm[i]];
  free_empty_array(keys.take());
  return r;
}

array* subtract_arrays(array* a, array* b) {
  array_guard right(sorted_array_copy(b));
  uint32_t n = a->size;
  array_guard result(new_array_unlimited(n));
  uint32_t kept = 0;
  for (uint32_t i = 0; i < n; i++) {
    svalue* v = &a->item[i];
    zero_destructed_element(v);
    svalue scratch;
    const svalue* key = alist_search_key(v, &scratch);
    bool found = false;
    if (key) alist_search(right->item, right->size, key, &found);
    if (!found) copy_value_into(&result->item[kept++], v);
  }
  return shrink_array(result.take(), kept);
}

array* intersect_arrays(array* a, array* b) {
  array_guard left(sorted_array_copy(a));
  array_guard right(sorted_array_copy(b));
  uint32_t l1 = left->size, l2 = right->size;
  array_guard result(new_array_unlimited(l1 < l2 ? l1 : l2));
  uint32_t i1 = 0, i2 = 0, taken = 0;
  while (i1 < l1 && i2 < l2) {
    int d = alist_compare(&left->item[i1], &right->item[i2]);
    if (d < 0) {
      i1++;
    } else if (d > 0) {
      i2++;
    } else {
      copy_value_into(&result->item[taken++], &right->item[i2]);
      i1++;
      i2++;
    }
  }
  return shrink_array(result.take(), taken);
}

array* union_sorted_arrays(array* a, array* b) {
  uint32_t l1 = a->size, l2 = b->size;
  array_guard result(new_array_unlimited(size_t(l1) + l2));
  uint32_t i1 = 0, i2 = 0, n = 0;
  while (i1 < l1 && i2 < l2) {
    int d = alist_compare(&a->item[i1], &b->item[i2]);
    if (d < 0) {
      copy_value_into(&result->item[n++], &a->item[i1++]);
    } else if (d > 0) {
      copy_value_into(&result->item[n++], &b->item[i2++]);
    } else {
      copy_value_into(&result->item[n++], &b->item[i2++]);
      i1++;
    }
  }
  while (i1 < l1) copy_value_into(&result->item[n++], &a->item[i1++]);
  while (i2 < l2) copy_value_into(&result->item[n++], &b->item[i2++]);
  return shrink_array(result.take(), n);
}

int alist_compare(const svalue* a, const svalue* b) {
  // Numbers and floats compare by their 32-bit value, everything referenced
  // by its full address, so distinct objects never compare equal. The
  // 64-bit difference cannot overflow for either kind.
  int64_t pa = payload_identity(a);
  int64_t pb = payload_identity(b);
  if (pa != pb) return pa < pb ? -1 : 1;
  if (a->type != b->type) return a->type < b->type ? -1 : 1;
  switch (a->type) {
    case T_FLOAT:
    case T_CLOSURE:
    case T_SYMBOL:
    case T_QUOTED_ARRAY:
      if (a->x != b->x) return a->x < b->x ? -1 : 1;
      return 0;
    default:
      return 0;
  }
}
