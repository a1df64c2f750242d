// Alists: an array of parallel arrays whose first array (the keys) is kept
// in alist order, so keys are found by binary search. Also the sorting and
// searching primitives the array set operations share with them.
#pragma once

#include <cstdint>

#include "values/array.h"
#include "values/svalue.h"

// --- Primitives ------------------------------------------------------------

// Copies `from` into raw storage `to` as an alist key: a non-shared string
// becomes its shared string, a destructed object becomes 0.
void copy_alist_key(svalue* to, const svalue* from);

// The value to compare when searching for `key`: the key itself, or for a
// non-shared string its shared string (filled into *scratch, not counted).
// nullptr when the key is a string that no shared string holds, which
// therefore cannot be present in any alist.
const svalue* alist_search_key(const svalue* key, svalue* scratch);

// Binary search of keys[0..n) (in alist order) for `key` (already a search
// key, see above). Returns the index of an equal element and sets *found,
// or the index where it would be inserted.
uint32_t alist_search(const svalue* keys, uint32_t n, const svalue* key, bool* found);

// Sorts perm[0..n) (indices into keys) so that the keys they name are in
// alist order; a binary-heap sort, equal keys in no particular order.
void sort_alist_permutation(const svalue* keys, uint32_t* perm, uint32_t n);

// --- Efun bodies -----------------------------------------------------------
// Arguments stay with the caller; results are new references.

// order_alist(keys, data...) or order_alist(alist).
array* efun_order_alist(svalue* args, int num_args);

// assoc(key, keys|alist, [data|fail], [fail]); the result goes into raw
// storage *result.
void efun_assoc(svalue* args, int num_args, svalue* result);

// insert_alist(key, keys) gives the insertion position (a number);
// insert_alist(key, data..., alist) a new alist.
void efun_insert_alist(svalue* args, int num_args, svalue* result);

// intersect_alist(a, b): the elements of both, sorted in alist order.
array* efun_intersect_alist(array* a, array* b);

// The shared string that insert_alist made of its last non-shared string
// key. It is kept (one counted reference) so that a position reported for
// that key stays valid for a later insertion; the garbage collector counts
// it as a root. nullptr when none is kept.
extern char* insert_alist_kept_key;
// Drops the kept key (at shutdown).
void release_insert_alist_kept_key();
