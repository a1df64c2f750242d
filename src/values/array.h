// Arrays: reference-counted vectors of svalues, shared by reference. The
// operators that "change" an array build a new one. Alists are arrays of
// parallel arrays whose first array (the keys) is kept in alist order.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/svalue.h"

struct wiz_entry;

struct array {
  uint32_t size;
  uint32_t ref;
  wiz_entry* owner;  // creator charged with the elements, or none
  svalue item[];
};

constexpr int32_t MAX_ARRAY_SIZE = 3000;

// The one array of size 0; returned (counted) for every request of size 0
// and never freed, whatever its count.
extern array null_array;

// Statistics for the status texts: arrays in existence and their bytes
// (8 bytes per element plus 8, as the status texts show them).
extern int64_t num_arrays;
extern int64_t total_array_size;

// A new array of n zeros, or a runtime error "Illegal array size: %d.\n"
// for n outside 0..3000 ("Out of memory\n" when memory is short).
array* new_array(int32_t n);
// The same without the size limit (for the driver's own lists).
array* new_array_unlimited(size_t n);
inline void add_array_ref(array* a) { a->ref++; }
// One reference less; at 0 the elements are released and the record freed.
// Nested arrays are freed from a pending list, not by recursion per level.
void release_array(array* a);
// Frees a record whose elements were moved elsewhere (no element is freed).
void free_empty_array(array* a);
// Shrinks an array nobody else references to n elements; returns the result.
// Elements from n on are released.
array* shrink_array(array* a, size_t n);

// Elements start..end, both inclusive; start below 0 counts as 0, end past
// the last element as the last; an empty range gives null_array.
array* slice_array(array* a, int32_t start, int32_t end);
// Concatenation; a sum above 3000 elements is "Illegal array size: %d.\n".
array* add_arrays(array* a, array* b);        // a + b
// a's elements (in order) that b does not hold; destructed objects in a
// are replaced by 0 in a itself first.
array* subtract_arrays(array* a, array* b);   // a - b
array* intersect_arrays(array* a, array* b);  // a & b
// Union of two arrays sorted in alist order, equal elements once (b's copy).
array* union_sorted_arrays(array* a, array* b);

// Alist order: <0, 0, >0. Strings must already be shared strings.
int alist_compare(const svalue* a, const svalue* b);

// Ownership: the operations above never take over the references of their
// arguments; each result is a new counted reference (ref 1, or one more
// reference to null_array) that belongs to the caller.

// A copy of `a` sorted in alist order: non-shared strings become shared
// strings and destructed objects become 0 (the order of equal elements is
// unspecified).
array* sorted_array_copy(array* a);

// If v holds a destructed object, the object reference is dropped and v
// becomes the number 0 (the rule for reading array elements).
void zero_destructed_element(svalue* v);

// Holds one counted array reference and releases it when it goes out of
// scope, so an error unwinding through a half-built result leaks nothing.
struct array_guard {
  array* a = nullptr;
  array_guard() = default;
  explicit array_guard(array* owned) : a(owned) {}
  array_guard(const array_guard&) = delete;
  array_guard& operator=(const array_guard&) = delete;
  ~array_guard() {
    if (a) release_array(a);
  }
  // Gives the reference up to the caller.
  array* take() {
    array* r = a;
    a = nullptr;
    return r;
  }
  void reset(array* owned) {
    if (a) release_array(a);
    a = owned;
  }
  array* operator->() const { return a; }
};


// Blocks for scratch_buffer: allocation raises "Out of memory\n" on failure
// (0 bytes gives nullptr).
void* allocate_scratch_block(size_t bytes);
void free_scratch_block(void* block);

// A scratch vector of plain (uncounted) items for the duration of one
// operation, freed however the operation ends.
template <typename T>
struct scratch_buffer {
  T* items = nullptr;
  explicit scratch_buffer(size_t n) : items(static_cast<T*>(allocate_scratch_block(n * sizeof(T)))) {}
  scratch_buffer(const scratch_buffer&) = delete;
  scratch_buffer& operator=(const scratch_buffer&) = delete;
  ~scratch_buffer() { free_scratch_block(items); }
  T& operator[](size_t i) { return items[i]; }
};
