// Alists: ordering keys, binary search and the alist efuns (order_alist,
// assoc, insert_alist, intersect_alist). Keys compare in alist order, which
// takes strings by the address of their shared string, so every key string
// is made shared before it is sorted or inserted.
#include "values/alist.h"

#include <cstring>
#include <string_view>

#include "interpreter/errors.h"
#include "values/shared_string.h"
#include "world/object.h"

// Set only by insert_alist_key and cleared by release_insert_alist_kept_key; while it is set it
// owns one reference.
char* insert_alist_kept_key = nullptr;

namespace {

std::string_view string_text(const svalue* v) { return {v->u.string, string_value_length(v)}; }

// Only the first element is looked at, so an ordinary key list whose first key is itself an array
// is taken for an alist. An empty array is not an alist.
bool is_alist(const array* a) { return a->size > 0 && a->item[0].type == T_ARRAY; }

// Stores text without counting a reference: the caller either hands over one it owns or uses v
// only as a temporary that is never released.
void put_shared_string(svalue* v, char* text) {
  v->type = T_STRING;
  v->x = STRING_SHARED;
  v->u.pointer = nullptr;
  v->u.string = text;
}

void put_array(svalue* v, array* a) {
  v->type = T_ARRAY;
  v->x = 0;
  v->u.pointer = nullptr;
  v->u.vec = a;
}

// Moves the entry at root down until neither child has a larger key, restoring the max-heap in
// perm[0..n). Both subtrees must already be heaps. Only the indices move; keys is left untouched.
void sift_down(const svalue* keys, uint32_t* perm, uint32_t root, uint32_t n) {
  for (;;) {
    uint32_t child = 2 * root + 1;
    if (child >= n) return;
    if (child + 1 < n && alist_compare(&keys[perm[child]], &keys[perm[child + 1]]) < 0) child++;
    if (alist_compare(&keys[perm[root]], &keys[perm[child]]) >= 0) return;
    uint32_t t = perm[root];
    perm[root] = perm[child];
    perm[child] = t;
    root = child;
  }
}

// The key insert_alist works with, in raw storage *to (not counted): a
// non-shared string becomes the kept shared string, a destructed object 0.
void insert_alist_key(svalue* to, const svalue* key) {
  if (key->type == T_STRING && key->x != STRING_SHARED) {
    std::string_view text = string_text(key);
    // The same text as last time reuses the kept string, so its address, and with it its place in
    // the order, stays the same between calls.
    if (!insert_alist_kept_key || std::string_view(insert_alist_kept_key, shared_string_length(insert_alist_kept_key)) != text) {
      char* shared = share_string(text);
      if (!shared) raise_runtime_error("Out of memory\n");
      // The old string is released only after the new one exists, so a failed allocation leaves
      // the kept key valid.
      release_insert_alist_kept_key();
      insert_alist_kept_key = shared;
    }
    put_shared_string(to, insert_alist_kept_key);
    return;
  }
  if (key->type == T_OBJECT && is_destructed(key->u.ob)) {
    put_number(to, 0);
    return;
  }
  *to = *key;
}

}  // namespace

void release_insert_alist_kept_key() {
  if (insert_alist_kept_key) release_shared_string(insert_alist_kept_key);
  insert_alist_kept_key = nullptr;
}

void copy_alist_key(svalue* to, const svalue* from) {
  if (from->type == T_STRING && from->x != STRING_SHARED) {
    // The slot holds a proper value before the error below can be raised, so cleaning up a
    // half-filled array finds no garbage in it.
    put_number(to, 0);
    char* shared = share_string(string_text(from));
    if (!shared) raise_runtime_error("Out of memory\n");
    put_shared_string(to, shared);
    return;
  }
  if (from->type == T_OBJECT && is_destructed(from->u.ob)) {
    put_number(to, 0);
    return;
  }
  copy_value_into(to, from);
}

const svalue* alist_search_key(const svalue* key, svalue* scratch) {
  // Values other than non-shared strings are returned as they are, and scratch stays unset. The
  // result may point into scratch, so scratch must live as long as the result is used.
  if (key->type != T_STRING || key->x == STRING_SHARED) return key;
  char* shared = lookup_shared_string(string_text(key));
  if (!shared) return nullptr;
  put_shared_string(scratch, shared);
  return scratch;
}

// Narrows lo..hi to the first element not below key, so among duplicates the first is found.
// Searching 2, 5, 9 for 6: mid 1 (5) moves lo to 2, mid 2 (9) moves hi to 2, and the result is 2
// with *found false. An empty array gives 0.
uint32_t alist_search(const svalue* keys, uint32_t n, const svalue* key, bool* found) {
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (alist_compare(&keys[mid], key) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  *found = lo < n && alist_compare(&keys[lo], key) == 0;
  return lo;
}

// The caller fills perm with 0..n-1. For the keys 5, 2, 9 the result is 1, 0, 2: first the key at
// index 1, then those at 0 and 2.
void sort_alist_permutation(const svalue* keys, uint32_t* perm, uint32_t n) {
  // Also keeps n - 1 below from wrapping round when n is 0.
  if (n < 2) return;
  // Starts at the last entry that has a child and works back to the root, which makes the whole
  // range a heap.
  for (uint32_t i = n / 2; i-- > 0;) sift_down(keys, perm, i, n);
  // The largest remaining key is at the root; it goes to the end of the range, and the shortened
  // range is made a heap again.
  for (uint32_t end = n - 1; end > 0; end--) {
    uint32_t t = perm[0];
    perm[0] = perm[end];
    perm[end] = t;
    sift_down(keys, perm, 0, end);
  }
}

// Sorts the keys once and applies the same permutation to each data array, so values stay beside
// their keys. Keys 5, 2, 9 with data a, b, c give 2, 5, 9 and b, a, c. The inputs are not changed,
// and duplicate keys are all kept.
array* efun_order_alist(svalue* args, int num_args) {
  // One argument whose first element is an array is an alist; otherwise
  // every argument is one array, the keys first.
  svalue* lists = args;
  int count = num_args;
  if (num_args == 1 && args[0].type == T_ARRAY && is_alist(args[0].u.vec)) {
    lists = args[0].u.vec->item;
    count = int(args[0].u.vec->size);
  }
  if (lists[0].type != T_ARRAY) raise_runtime_error("bad data array %d in call to order_alist\n", 0);
  uint32_t n = lists[0].u.vec->size;
  for (int i = 1; i < count; i++) {
    if (lists[i].type != T_ARRAY || lists[i].u.vec->size != n)
      raise_runtime_error("bad data array %d in call to order_alist\n", i);
  }

  // The keys are converted before sorting, as the order of strings depends on the address of the
  // shared string.
  array_guard keys(new_array_unlimited(n));
  for (uint32_t j = 0; j < n; j++) copy_alist_key(&keys->item[j], &lists[0].u.vec->item[j]);
  scratch_buffer<uint32_t> perm(n);
  for (uint32_t j = 0; j < n; j++) perm[j] = j;
  sort_alist_permutation(keys->item, perm.items, n);

  array_guard result(new_array_unlimited(size_t(count)));
  array* sorted_keys = new_array_unlimited(n);
  put_array(&result->item[0], sorted_keys);
  for (uint32_t j = 0; j < n; j++) {
    // The reference moves with the value; the slot is then set to 0 so that releasing keys does
    // not drop it again.
    sorted_keys->item[j] = keys->item[perm[j]];
    put_number(&keys->item[perm[j]], 0);  // moved
  }
  for (int i = 1; i < count; i++) {
    array* data = new_array_unlimited(n);
    put_array(&result->item[i], data);
    const svalue* from = lists[i].u.vec->item;
    for (uint32_t j = 0; j < n; j++) copy_value_into(&data->item[j], &from[perm[j]]);
  }
  return result.take();
}

// Without data the result is the key's index, or -1. With data it is the value beside the key, or
// the fail value, which is 0 by default.
void efun_assoc(svalue* args, int num_args, svalue* result) {
  // Gives the raw storage a valid value before any error can be raised.
  put_number(result, 0);
  if (args[1].type != T_ARRAY) raise_runtime_error("Bad argument %d to %s()\n", 2, "assoc");
  array* list = args[1].u.vec;
  array* keys;
  array* data = nullptr;
  const svalue* fail = &const0;
  bool want_index = false;
  if (is_alist(list)) {
    keys = list->item[0].u.vec;
    if (num_args == 2) {
      // An alist holding nothing but its key array has no values to return, so the index is given
      // instead.
      want_index = list->size == 1;
    } else if (num_args == 3) {
      fail = &args[2];
    } else {
      raise_runtime_error("too many args to efun assoc\n");
    }
    if (!want_index) {
      if (list->size < 2 || list->item[1].type != T_ARRAY || list->item[1].u.vec->size != keys->size)
        raise_runtime_error("Bad argument %d to %s()\n", 2, "assoc");
      data = list->item[1].u.vec;
    }
  } else {
    keys = list;
    if (num_args == 2) {
      want_index = true;
    } else {
      if (args[2].type != T_ARRAY || args[2].u.vec->size != keys->size)
        raise_runtime_error("Bad argument %d to %s()\n", 3, "assoc");
      data = args[2].u.vec;
      if (num_args == 4) fail = &args[3];
    }
  }

  svalue scratch;
  const svalue* key = alist_search_key(&args[0], &scratch);
  bool found = false;
  // A null key means that no shared string has this text, so the search is skipped and the key
  // counts as absent.
  uint32_t index = key ? alist_search(keys->item, keys->size, key, &found) : 0;
  if (want_index) {
    put_number(result, found ? int32_t(index) : -1);
  } else if (found) {
    // Replaces a destructed object by 0 in the caller's data array itself, not just in the result.
    zero_destructed_element(&data->item[index]);
    copy_value_into(result, &data->item[index]);
  } else {
    copy_value_into(result, fail);
  }
}

void efun_insert_alist(svalue* args, int num_args, svalue* result) {
  put_number(result, 0);
  svalue* last = &args[num_args - 1];
  if (last->type != T_ARRAY) raise_runtime_error("Bad argument %d to %s()\n", num_args, "insert_alist");
  array* list = last->u.vec;

  if (!is_alist(list)) {
    // insert_alist(key, keys): only the position.
    if (num_args != 2) raise_runtime_error("Bad argument %d to %s()\n", num_args, "insert_alist");
    svalue key;
    insert_alist_key(&key, &args[0]);
    bool found;
    put_number(result, int32_t(alist_search(list->item, list->size, &key, &found)));
    return;
  }

  // insert_alist(key, data..., alist): one value for every array of it.
  int count = int(list->size);
  uint32_t n = list->item[0].u.vec->size;
  // The key and the data values together must match the number of arrays: an alist of keys and one
  // data array needs key, value, alist, so num_args is 3.
  if (num_args - 1 != count) raise_runtime_error("Bad argument %d to %s()\n", num_args, "insert_alist");
  for (int i = 1; i < count; i++) {
    if (list->item[i].type != T_ARRAY || list->item[i].u.vec->size != n)
      raise_runtime_error("Bad argument %d to %s()\n", num_args, "insert_alist");
  }
  svalue key;
  insert_alist_key(&key, &args[0]);
  bool found;
  uint32_t index = alist_search(list->item[0].u.vec->item, n, &key, &found);

  array_guard alist(new_array_unlimited(size_t(count)));
  for (int i = 0; i < count; i++) {
    const svalue* from = list->item[i].u.vec->item;
    const svalue* value = i == 0 ? &key : &args[i];
    array* a;
    // An existing key leaves the length as it is and replaces the values at index; a new one opens
    // a gap there. Adding 6 to the keys 2, 5, 9 gives index 2 and 2, 5, 6, 9. Either way the
    // arrays are new and the old alist is unchanged.
    if (found) {
      a = new_array_unlimited(n);
      put_array(&alist->item[i], a);
      for (uint32_t j = 0; j < n; j++) copy_value_into(&a->item[j], j == index ? value : &from[j]);
    } else {
      // Growth goes through new_array and so obeys the array size limit. A count above INT32_MAX
      // is clamped first, which keeps the cast from turning it negative.
      a = new_array(int32_t(n + 1 > uint32_t(INT32_MAX) ? INT32_MAX : n + 1));
      // Stored in the guarded alist before it is filled, so an error while copying still releases
      // it.
      put_array(&alist->item[i], a);
      for (uint32_t j = 0; j < index; j++) copy_value_into(&a->item[j], &from[j]);
      copy_value_into(&a->item[index], value);
      for (uint32_t j = index; j < n; j++) copy_value_into(&a->item[j + 1], &from[j]);
    }
  }
  put_array(result, alist.take());
}

array* efun_intersect_alist(array* a, array* b) {
  // Sorting inputs that already are key arrays changes nothing; inputs that
  // are not still give a correct intersection.
  return intersect_arrays(a, b);
}
