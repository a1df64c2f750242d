// Mappings: reference-counted tables from keys to `width` values per key.
// Most entries live in a compact sorted part; recent changes go to a small
// hash part that compaction merges back between evaluations. A mapping with
// a hash part is always on the pending list that compaction works through.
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
  mapping_sorted* sorted;  // the sorted part; nullptr while it has no entries
  wiz_entry* owner;
  int32_t width;
};

// --- Storage -----------------------------------------------------------------

// The sorted part: one block holding the header, then the keys (the string
// keys first, sorted by address; then the other keys, sorted by the key
// order below), then each key's `width` values in the same order, then one
// deleted flag per key. A deleted entry keeps its key's bits (so the block
// stays sorted for binary search) but no longer holds the key's reference;
// its values are 0 unless written through an lvalue taken before the
// deletion, and are released with the block.
struct mapping_sorted {
  int32_t string_count;   // string keys, deleted ones included
  int32_t other_count;    // other keys, deleted ones included
  int32_t width;          // values per key in this block
  int32_t deleted_count;  // entries marked deleted
};

inline int32_t sorted_entry_count(const mapping_sorted* s) { return s->string_count + s->other_count; }
inline svalue* sorted_keys(mapping_sorted* s) { return reinterpret_cast<svalue*>(s + 1); }
inline svalue* sorted_values(mapping_sorted* s, int32_t index) {
  return sorted_keys(s) + sorted_entry_count(s) + size_t(index) * size_t(s->width);
}
inline uint8_t* sorted_deleted_flags(mapping_sorted* s) {
  return reinterpret_cast<uint8_t*>(sorted_keys(s) + sorted_entry_count(s) +
                                    size_t(sorted_entry_count(s)) * size_t(s->width));
}

// One entry of the hash part, a block of its own (so value slots stay where
// they are when the buckets are redistributed).
struct map_hash_entry {
  map_hash_entry* next;
  int32_t width;  // values in this entry (the mapping's width when it was made)
  uint32_t hash;  // mapping_key_hash of the key, kept for lookups and regrowth
  svalue key;
  svalue values[];
};

// The hash part. When a mapping that is on the pending list is freed, its
// hash part stays behind as a small marker (`freed` set, no buckets) until
// a purge or a compaction frees the record with it.
struct mapping_hash {
  uint32_t mask;            // bucket count - 1 (the count is a power of two)
  int32_t entry_count;      // live entries in the buckets
  int32_t pin_count;        // protections by iterations and protected lvalues
  bool freed;               // the marker of a freed mapping
  map_hash_entry* removed;  // entries removed while pinned
  mapping* next_pending;    // link in the pending mapping list
  map_hash_entry** buckets;
};

// --- Key order ---------------------------------------------------------------
// String keys (always shared strings) are ordered by their address as an
// unsigned number. Other keys by: payload identity >> 1 (signed), then the
// secondary field, then the type tag, then the full identity. For types
// whose secondary field has no meaning (all but strings, floats, closures,
// symbols and quoted arrays) the secondary field compared and hashed is
// twice the low 16 bits of the payload, so payloads that differ only in the
// lowest bit still differ. Numbers therefore come out in ascending order.

// The secondary field a key is compared and hashed with.
int16_t mapping_key_secondary(const svalue* key);
// <0, 0, >0 in the order above (both keys already in stored form).
int compare_mapping_keys(const svalue* a, const svalue* b);
// The bucket hash of a key (before masking). String keys of every kind hash
// their text; the other keys their fields, as described above.
uint32_t mapping_key_hash(const svalue* key);

// --- Records -----------------------------------------------------------------

// Mappings in existence and the bytes they are charged with (36 per record
// plus their entries), for the status texts.
extern int64_t num_mappings;
extern int64_t total_mapping_size;

// A new mapping charged to current_object's creator (the default wizlist
// entry when there is none), with an empty sorted part; for a size above 0
// a hash part with the largest power of two not above size buckets is made
// at once and the mapping joins the pending list. nullptr when memory is
// short (callers report "Out of memory\n").
mapping* allocate_mapping(int32_t size, int32_t width);

inline void add_mapping_ref(mapping* m) { m->ref++; }
// One reference less. At zero every key and value is released; a mapping
// on the pending list leaves its record there with a marker.
void free_mapping(mapping* m);

// Bytes charged to the owner for this mapping.
int64_t mapping_charge(const mapping* m);
// Live keys (sizeof).
int32_t mapping_size(const mapping* m);

// --- Entries -----------------------------------------------------------------

// The value slots of key, or nullptr when it is absent. A string key of
// any kind is looked up by its shared string.
svalue* find_mapping_values(mapping* m, const svalue* key);

// The value slots of key. When the key is absent: with create a new entry
// of zeros is made (nullptr when memory is short); without create the
// result points at shared zeros that must never be written.
svalue* mapping_slot(mapping* m, const svalue* key, bool create);

// Removes key (nothing happens when it is absent). Returns true if a key
// was removed.
bool remove_mapping_key(mapping* m, const svalue* key);

// Visits every live entry: sorted string keys, sorted other keys, then the
// hash entries bucket by bucket. fn must not add or remove keys.
void walk_mapping_entries(mapping* m, void (*fn)(svalue* key, svalue* values, void* context), void* context);

// Keys that are destructed objects are removed; values that are destructed
// objects become 0. Done before anything hands the entries to Vesk code.
void remove_destructed_mapping_entries(mapping* m);

// Charges the mapping's memory to another wizlist entry (nullptr: the
// default entry).
void change_mapping_owner(mapping* m, wiz_entry* owner);

// --- Operators ---------------------------------------------------------------
// The arguments are never taken over; each result is a new counted
// reference. "Out of memory\n" is raised when a result cannot be made.

// A copy (live entries only, in the same walk order).
mapping* copy_mapping(mapping* m);
// m1 + m2: the entries of both, m2's values winning. Widths that differ
// when both have entries give a copy of m1; an empty operand takes the
// other's width.
mapping* add_mappings(mapping* m1, mapping* m2);
// m1 += m2: every entry of m2 stored into m1, by the same width rules
// (nothing changes when both have entries and the widths differ).
void add_mapping_into(mapping* m1, mapping* m2);
// m1 - m2: a copy of m1 without the keys of m2.
mapping* subtract_mappings(mapping* m1, mapping* m2);

// --- Protection ----------------------------------------------------------------

// Pins protect the hash part while Vesk code iterates or holds an lvalue
// into the mapping: removals are kept until the last pin goes. A mapping
// without a hash part gets one ("Out of memory\n" when it cannot). Every
// pin must be paired with one unpin; compaction leaves pinned mappings on
// the pending list.
void pin_mapping(mapping* m);
void unpin_mapping(mapping* m);

// --- Compaction ----------------------------------------------------------------

// Mappings on the pending list (freed ones included) and the flag that
// compaction work is waiting; the backend loop calls
// condense_mappings((num_pending_mappings + 80) / 32) while it is set, the
// garbage collector condense_mappings(num_pending_mappings).
extern int32_t num_pending_mappings;
extern bool mapping_compaction_wanted;

// The interpreter's global protector slot (set by the interpreter). A
// mapping pin held there is released before compaction.
extern svalue* interpreter_protector_slot;

// Compacts the first n mappings of the pending list.
void condense_mappings(int32_t n);

// --- Garbage collection --------------------------------------------------------

// Every counted svalue the mapping holds: each live key (n = 1, is_key set)
// and each run of values (n = the entry's width), including the values of
// deleted entries and the keys and values of entries removed while pinned.
void walk_mapping_svalues(mapping* m, void (*fn)(svalue* values, int32_t n, bool is_key, void* context),
                          void* context);
// Every block the mapping owns besides its record (sorted block, hash part,
// bucket array, hash entries).
void walk_mapping_blocks(const mapping* m, void (*fn)(void* block, void* context), void* context);
// During the counting pass: the key (a key svalue reached through
// walk_mapping_svalues) referred to a destructed object and is given up.
// The key becomes T_INVALID (holding nothing) and the mapping is queued.
void mark_mapping_key_lost(mapping* m, svalue* key);
// Empties the queue of mappings that lost keys (start of a collection).
void clear_lost_key_mappings();
// Removes the lost keys (their values released) and rebuilds the sorted
// parts of the queued mappings without them; empties the queue.
void rebuild_lost_key_mappings();
