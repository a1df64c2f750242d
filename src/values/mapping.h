// Mappings: reference-counted tables from keys to `width` values per key.
// Most entries live in a compact sorted part; recent changes go to a small
// hash part that compaction merges back between evaluations.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/svalue.h"

struct wiz_entry;
struct mapping_hash;
struct mapping_sorted;

struct mapping {
  uint32_t ref;
  mapping_hash* hash;      // present while there are changes since compaction
  mapping_sorted* sorted;  // the sorted part
  wiz_entry* owner;
  int32_t width;
};

inline void add_mapping_ref(mapping* m) { m->ref++; }
void free_mapping(mapping* m);
// Pins protect the hash part while Vesk code iterates or holds an lvalue
// into the mapping: removals are kept until the last pin goes.
void pin_mapping(mapping* m);
void unpin_mapping(mapping* m);
