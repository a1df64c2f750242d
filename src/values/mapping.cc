// Mappings: the record, the sorted part and the hash part, lookup,
// insertion and deletion, the operators, pins, the pending list with its
// compaction and purge, and the walks the garbage collector needs. New keys
// and deletions go to the hash part; compaction merges the hash entries into
// a new sorted block between evaluations, so lookups stay binary searches.
#include "values/mapping.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "memory/allocate.h"
#include "values/shared_string.h"
#include "world/object.h"
#include "world/wizlist.h"

int64_t num_mappings = 0;
int64_t total_mapping_size = 0;
int32_t num_pending_mappings = 0;
bool mapping_compaction_wanted = false;
svalue* interpreter_protector_slot = nullptr;

namespace {

// --- Charges -------------------------------------------------------------------
// What the owner is charged: 36 bytes per record and, per entry, its key
// and values as the status texts count them.

constexpr int64_t kRecordCharge = 36;
constexpr int64_t string_entry_charge(int32_t width) { return 4 + 8 * int64_t(width); }
constexpr int64_t other_entry_charge(int32_t width) { return 8 + 8 * int64_t(width); }
constexpr int64_t hash_entry_charge(int32_t width) { return 12 + 8 * int64_t(width); }

int64_t sorted_charge(const mapping_sorted* s) {
  if (!s) return 0;
  return s->string_count * string_entry_charge(s->width) + s->other_count * other_entry_charge(s->width);
}

void charge(mapping* m, int64_t delta) {
  if (delta == 0) return;
  total_mapping_size += delta;
  m->owner->mapping_total = int32_t(uint32_t(m->owner->mapping_total) + uint32_t(int32_t(delta)));
}

wiz_entry* creator_entry() {
  if (current_object && current_object->wizlist_entry) return current_object->wizlist_entry;
  return &default_wizlist_entry;
}

// --- The pending list ------------------------------------------------------------
// Linked through the hash parts, oldest change first.

mapping* pending_head = nullptr;
mapping* pending_tail = nullptr;

// The purge bookkeeping: every mapping freed while on the list adds 2 to
// the counter, every marker compaction frees takes 2 off; the list length
// noted at the last purge corrects it for the list's growth.
int32_t purge_counter = -4000;
int32_t purge_noted_length = 0;

void link_pending(mapping* m) {
  m->hash->next_pending = nullptr;
  if (pending_tail)
    pending_tail->hash->next_pending = m;
  else
    pending_head = m;
  pending_tail = m;
  num_pending_mappings++;
  mapping_compaction_wanted = true;
}

void free_marker_record(mapping* m) {
  free_block(m->hash);
  free_block(m);
}

// Removes every freed mapping's marker and record from the list; returns
// how many were removed.
int32_t purge_freed_mappings() {
  int32_t removed = 0;
  mapping* previous = nullptr;
  for (mapping* m = pending_head; m;) {
    mapping* next = m->hash->next_pending;
    if (m->hash->freed) {
      if (previous)
        previous->hash->next_pending = next;
      else
        pending_head = next;
      if (pending_tail == m) pending_tail = previous;
      free_marker_record(m);
      removed++;
    } else {
      previous = m;
    }
    m = next;
  }
  num_pending_mappings -= removed;
  return removed;
}

void note_freed_pending_mapping() {
  purge_counter += 2;
  if (purge_counter <= 0) return;
  purge_counter += purge_noted_length - num_pending_mappings;
  purge_noted_length = num_pending_mappings;
  if (purge_counter < -1999) return;
  purge_freed_mappings();
  // The counter restarts from the length that remains after the purge.
  purge_noted_length = num_pending_mappings;
  purge_counter = -(num_pending_mappings + 4000);
}

// --- Keys ----------------------------------------------------------------------

svalue string_key(char* shared) {
  svalue k;
  k.type = T_STRING;
  k.x = STRING_SHARED;
  k.u.pointer = nullptr;
  k.u.string = shared;
  return k;
}

// The stored form of key for searching, uncounted: string keys become
// their shared string. False for a string that no shared string holds,
// which therefore is in no mapping.
bool search_form(const svalue* key, svalue* out) {
  if (key->type == T_STRING) {
    char* shared = key->x == STRING_SHARED ? key->u.string : lookup_shared_string(key->u.string);
    if (!shared) return false;
    *out = string_key(shared);
    return true;
  }
  *out = *key;
  return true;
}

// A counted copy of key in stored form into raw storage; false when the
// shared string cannot be made.
bool make_stored_key(const svalue* key, svalue* out) {
  if (key->type == T_STRING && key->x != STRING_SHARED) {
    char* shared = share_string(key->u.string);
    if (!shared) return false;
    *out = string_key(shared);
    return true;
  }
  copy_value_into(out, key);
  return true;
}

// The text of a string key as the mapping sees it: a shared string's own
// length, other kinds up to their first NUL (as sharing them would keep).
std::string_view key_text(const svalue* key) {
  if (key->x == STRING_SHARED) return std::string_view(key->u.string, shared_string_length(key->u.string));
  return std::string_view(key->u.string);
}

// The bucket hash of a string key's text: every byte of texts up to 256
// bytes, the first and last 128 bytes and the length of longer ones (a
// lookup of a key that is not shared reads its whole text anyway).
uint32_t string_text_hash(std::string_view text) {
  constexpr size_t kWhole = 256, kEnds = 128;
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = uint64_t(n) * 0x9E3779B97F4A7C15u;
  auto mix = [&h](uint64_t w) {
    h ^= w;
    h *= 0xFF51AFD7ED558CCDu;
    h ^= h >> 32;
  };
  auto word = [p](size_t at) {
    uint64_t w;
    std::memcpy(&w, p + at, 8);
    return w;
  };
  if (n < 8) {
    uint64_t w = 0;
    if (n > 0) std::memcpy(&w, p, n);
    mix(w);
  } else if (n <= kWhole) {
    for (size_t at = 0; at + 8 <= n; at += 8) mix(word(at));
    if (n % 8 != 0) mix(word(n - 8));
  } else {
    for (size_t at = 0; at < kEnds; at += 8) mix(word(at));
    for (size_t at = n - kEnds; at < n; at += 8) mix(word(at));
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9u;
  h ^= h >> 32;
  return uint32_t(h);
}

bool same_key(const svalue* a, const svalue* b) {
  return a->type == b->type && payload_identity(a) == payload_identity(b) &&
         mapping_key_secondary(a) == mapping_key_secondary(b);
}

int compare_string_keys(const svalue* a, const svalue* b) {
  auto pa = reinterpret_cast<uintptr_t>(a->u.string);
  auto pb = reinterpret_cast<uintptr_t>(b->u.string);
  return pa < pb ? -1 : pa > pb ? 1 : 0;
}

int compare_other_keys(const svalue* a, const svalue* b) {
  int64_t ia = payload_identity(a);
  int64_t ib = payload_identity(b);
  if ((ia >> 1) != (ib >> 1)) return (ia >> 1) < (ib >> 1) ? -1 : 1;
  int16_t xa = mapping_key_secondary(a);
  int16_t xb = mapping_key_secondary(b);
  if (xa != xb) return xa < xb ? -1 : 1;
  if (a->type != b->type) return a->type < b->type ? -1 : 1;
  // Only floats get here with different payloads (mantissas that differ in
  // the lowest bit): they are different keys.
  if (ia != ib) return ia < ib ? -1 : 1;
  return 0;
}

// Releases a value without touching the storage it sits in (a deleted
// sorted key keeps its bits for the binary search).
void release_copy(const svalue* v) {
  svalue copy = *v;
  release_value(&copy);
}

// Sets a value slot to 0 and then releases what it held.
void clear_slot(svalue* slot) {
  svalue old = *slot;
  put_number(slot, 0);
  release_value(&old);
}

// Copies v into a value slot, copying before releasing the old value (the
// new value may be reachable only through the old one).
void assign_slot(svalue* slot, const svalue* v) {
  svalue copy;
  copy_value_into(&copy, v);
  svalue old = *slot;
  *slot = copy;
  release_value(&old);
}

// --- Shared zeros ------------------------------------------------------------------
// What mapping_slot gives for a missing key without create.

constexpr int32_t kStaticZeros = 64;
svalue static_zeros[kStaticZeros];
svalue* wide_zeros = nullptr;
int32_t wide_zeros_count = 0;

svalue* shared_zero_values(int32_t width) {
  if (width <= kStaticZeros) {
    if (static_zeros[0].type != T_NUMBER)
      for (auto& v : static_zeros) v = number_value(0);
    return static_zeros;
  }
  if (width > wide_zeros_count) {
    auto* zeros = static_cast<svalue*>(allocate_permanent(size_t(width) * sizeof(svalue)));
    if (!zeros) raise_runtime_error("Out of memory\n");
    for (int32_t i = 0; i < width; i++) zeros[i] = number_value(0);
    free_block(wide_zeros);
    wide_zeros = zeros;
    wide_zeros_count = width;
  }
  return wide_zeros;
}

// --- The sorted part -------------------------------------------------------------

mapping_sorted* allocate_sorted(int32_t strings, int32_t others, int32_t width) {
  size_t entries = size_t(strings) + size_t(others);
  size_t per_entry = 0, bytes = 0;
  if (__builtin_mul_overflow(size_t(width) + 1, sizeof(svalue), &per_entry) ||
      __builtin_mul_overflow(per_entry + 1, entries, &bytes) || bytes > SIZE_MAX - sizeof(mapping_sorted))
    return nullptr;
  auto* s = static_cast<mapping_sorted*>(allocate_block(sizeof(mapping_sorted) + bytes));
  if (!s) return nullptr;
  s->string_count = strings;
  s->other_count = others;
  s->width = width;
  s->deleted_count = 0;
  std::memset(sorted_deleted_flags(s), 0, entries);
  return s;
}

// Makes every entry of a new block a deleted entry of zeros, so that the
// block can be released whatever point its filling reaches.
void prefill_sorted(mapping_sorted* s) {
  int32_t n = sorted_entry_count(s);
  const svalue zero = number_value(0);
  svalue* keys = sorted_keys(s);
  for (int32_t i = 0; i < n; i++) keys[i] = zero;
  svalue* values = sorted_values(s, 0);
  for (size_t i = 0; i < size_t(n) * size_t(s->width); i++) values[i] = zero;
  std::memset(sorted_deleted_flags(s), 1, size_t(n));
  s->deleted_count = n;
}

// Releases every key and value a sorted block holds and frees it.
void free_sorted(mapping_sorted* s) {
  if (!s) return;
  int32_t n = sorted_entry_count(s);
  svalue* keys = sorted_keys(s);
  uint8_t* deleted = sorted_deleted_flags(s);
  for (int32_t i = 0; i < n; i++) {
    if (!deleted[i]) release_copy(&keys[i]);
    svalue* values = sorted_values(s, i);
    for (int32_t j = 0; j < s->width; j++) release_value(&values[j]);
  }
  free_block(s);
}

// Index of the live entry of key (stored form) in s, or -1.
int32_t find_sorted(mapping_sorted* s, const svalue* key) {
  svalue* keys = sorted_keys(s);
  bool is_string = key->type == T_STRING;
  int32_t lo = is_string ? 0 : s->string_count;
  int32_t hi = is_string ? s->string_count : sorted_entry_count(s);
  while (lo < hi) {
    int32_t mid = lo + (hi - lo) / 2;
    int c = is_string ? compare_string_keys(&keys[mid], key) : compare_other_keys(&keys[mid], key);
    if (c == 0) return sorted_deleted_flags(s)[mid] ? -1 : mid;
    if (c < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return -1;
}

// --- The hash part -----------------------------------------------------------------


// A hash part of `buckets` buckets (a power of two); the mapping joins the
// pending list.
mapping_hash* create_hash_part(mapping* m, uint32_t buckets) {
  auto* h = static_cast<mapping_hash*>(allocate_block(sizeof(mapping_hash)));
  if (!h) return nullptr;
  auto** table = static_cast<map_hash_entry**>(allocate_block(size_t(buckets) * sizeof(map_hash_entry*)));
  if (!table) {
    free_block(h);
    return nullptr;
  }
  std::memset(table, 0, size_t(buckets) * sizeof(map_hash_entry*));
  h->mask = buckets - 1;
  h->entry_count = 0;
  h->pin_count = 0;
  h->freed = false;
  h->removed = nullptr;
  h->next_pending = nullptr;
  h->buckets = table;
  m->hash = h;
  link_pending(m);
  return h;
}

// Doubles the bucket count. When memory is short the table simply stays as
// it is, with longer chains.
void grow_hash_part(mapping_hash* h) {
  uint32_t old_count = h->mask + 1;
  if (old_count >= (uint32_t(1) << 30)) return;
  uint32_t new_count = old_count * 2;
  auto** table = static_cast<map_hash_entry**>(allocate_block(size_t(new_count) * sizeof(map_hash_entry*)));
  if (!table) return;
  std::memset(table, 0, size_t(new_count) * sizeof(map_hash_entry*));
  uint32_t new_mask = new_count - 1;
  for (uint32_t b = 0; b < old_count; b++) {
    for (map_hash_entry* e = h->buckets[b]; e;) {
      map_hash_entry* next = e->next;
      uint32_t nb = e->hash & new_mask;
      e->next = table[nb];
      table[nb] = e;
      e = next;
    }
  }
  free_block(h->buckets);
  h->buckets = table;
  h->mask = new_mask;
}

map_hash_entry* allocate_hash_entry(int32_t width) {
  auto* e = static_cast<map_hash_entry*>(allocate_block(sizeof(map_hash_entry) + size_t(width) * sizeof(svalue)));
  if (!e) return nullptr;
  e->next = nullptr;
  e->width = width;
  e->hash = 0;
  e->key = number_value(0);
  for (int32_t i = 0; i < width; i++) e->values[i] = number_value(0);
  return e;
}

void free_hash_entry(map_hash_entry* e) {
  release_value(&e->key);
  for (int32_t i = 0; i < e->width; i++) release_value(&e->values[i]);
  free_block(e);
}

// The link that points at the entry of key (any form; hash is its
// mapping_key_hash), or nullptr. A string key that is not shared is matched
// by its text, so it is found without looking it up in the string table.
map_hash_entry** find_hash_link(mapping_hash* h, const svalue* key, uint32_t hash) {
  map_hash_entry** link = &h->buckets[hash & h->mask];
  if (key->type != T_STRING) {
    for (; *link; link = &(*link)->next)
      if ((*link)->hash == hash && same_key(&(*link)->key, key)) return link;
    return nullptr;
  }
  if (key->x == STRING_SHARED) {
    for (; *link; link = &(*link)->next)
      if ((*link)->hash == hash && (*link)->key.type == T_STRING && (*link)->key.u.string == key->u.string)
        return link;
    return nullptr;
  }
  std::string_view text = key_text(key);
  for (; *link; link = &(*link)->next) {
    const svalue* k = &(*link)->key;
    if ((*link)->hash == hash && k->type == T_STRING && shared_string_length(k->u.string) == text.size() &&
        std::memcmp(k->u.string, text.data(), text.size()) == 0)
      return link;
  }
  return nullptr;
}

// The hash part to search: nullptr when there is none or it is empty.
inline mapping_hash* live_hash_part(mapping* m) {
  mapping_hash* h = m->hash;
  return h && !h->freed && h->entry_count > 0 ? h : nullptr;
}

void free_removed_entries(mapping_hash* h) {
  map_hash_entry* e = h->removed;
  h->removed = nullptr;
  while (e) {
    map_hash_entry* next = e->next;
    free_hash_entry(e);
    e = next;
  }
}

// Unlinks the entry *link points at; while the hash part is pinned it is
// kept on the removed list, so value slots handed out stay valid.
void unlink_hash_entry(mapping* m, map_hash_entry** link) {
  mapping_hash* h = m->hash;
  map_hash_entry* e = *link;
  *link = e->next;
  h->entry_count--;
  charge(m, -hash_entry_charge(e->width));
  if (h->pin_count > 0) {
    e->next = h->removed;
    h->removed = e;
  } else {
    free_hash_entry(e);
  }
}

// Frees the buckets and the header of a hash part that holds no entries
// (it is no longer on the pending list).
void drop_hash_part(mapping* m) {
  mapping_hash* h = m->hash;
  m->hash = nullptr;
  free_removed_entries(h);
  free_block(h->buckets);
  free_block(h);
}

// A new hash entry of zeros for key (hash: its mapping_key_hash); nullptr
// when memory is short.
svalue* add_hash_entry(mapping* m, const svalue* key, uint32_t hash) {
  mapping_hash* h = m->hash;
  if (!h && !(h = create_hash_part(m, 1))) return nullptr;
  if (uint32_t(h->entry_count) >= 2 * (h->mask + 1)) grow_hash_part(h);
  map_hash_entry* e = allocate_hash_entry(m->width);
  if (!e) return nullptr;
  if (!make_stored_key(key, &e->key)) {
    free_block(e);
    return nullptr;
  }
  e->hash = hash;
  uint32_t b = hash & h->mask;
  e->next = h->buckets[b];
  h->buckets[b] = e;
  h->entry_count++;
  charge(m, hash_entry_charge(m->width));
  return e->values;
}

// --- Deletion in the sorted part ---------------------------------------------------

void delete_sorted_entry(mapping* m, int32_t index) {
  mapping_sorted* s = m->sorted;
  sorted_deleted_flags(s)[index] = 1;
  s->deleted_count++;
  // The hash part puts the mapping on the pending list, so compaction drops
  // the entry; without memory for it the entry waits for a later change.
  if (!m->hash) create_hash_part(m, 1);
  release_copy(&sorted_keys(s)[index]);
  svalue* values = sorted_values(s, index);
  for (int32_t j = 0; j < s->width; j++) clear_slot(&values[j]);
}

// --- Compaction ----------------------------------------------------------------------

// Merges the hash entries into a new sorted block, dropping the deleted
// entries of the old one. False when memory is short (nothing changed).
bool compact_mapping(mapping* m) {
  mapping_hash* h = m->hash;
  mapping_sorted* old = m->sorted;
  if (h->entry_count == 0 && (!old || old->deleted_count == 0)) {
    drop_hash_part(m);
    return true;
  }
  int64_t charge_before = mapping_charge(m);

  // The hash entries, string keys first, each group sorted.
  int32_t n = h->entry_count;
  map_hash_entry** list = nullptr;
  if (n > 0) {
    list = static_cast<map_hash_entry**>(allocate_block(size_t(n) * sizeof(map_hash_entry*)));
    if (!list) return false;
  }
  int32_t fill = 0, hash_strings = 0;
  for (uint32_t b = 0; b <= h->mask; b++)
    for (map_hash_entry* e = h->buckets[b]; e; e = e->next) list[fill++] = e;
  auto first_other = std::partition(list, list + n, [](map_hash_entry* e) { return e->key.type == T_STRING; });
  hash_strings = int32_t(first_other - list);
  std::sort(list, first_other,
            [](map_hash_entry* a, map_hash_entry* b) { return compare_string_keys(&a->key, &b->key) < 0; });
  std::sort(first_other, list + n,
            [](map_hash_entry* a, map_hash_entry* b) { return compare_other_keys(&a->key, &b->key) < 0; });

  int32_t old_strings = 0, old_others = 0;
  if (old) {
    uint8_t* deleted = sorted_deleted_flags(old);
    for (int32_t i = 0; i < sorted_entry_count(old); i++)
      if (!deleted[i]) (i < old->string_count ? old_strings : old_others)++;
  }
  int32_t strings = old_strings + hash_strings;
  int32_t others = old_others + (n - hash_strings);
  mapping_sorted* fresh = nullptr;
  if (strings + others > 0) {
    fresh = allocate_sorted(strings, others, m->width);
    if (!fresh) {
      free_block(list);
      return false;
    }
  }

  // Two merges, one per key group. Keys and values are moved, not copied.
  int32_t width = m->width;
  int32_t out = 0;
  auto move_in = [&](svalue* key, svalue* values) {
    sorted_keys(fresh)[out] = *key;
    if (width > 0) std::memcpy(sorted_values(fresh, out), values, size_t(width) * sizeof(svalue));
    out++;
  };
  auto merge = [&](int32_t old_begin, int32_t old_end, map_hash_entry** hb, map_hash_entry** he, bool strings_group) {
    int32_t i = old_begin;
    uint8_t* deleted = old ? sorted_deleted_flags(old) : nullptr;
    while (true) {
      while (i < old_end && deleted[i]) i++;
      bool have_old = i < old_end;
      bool have_hash = hb < he;
      if (!have_old && !have_hash) break;
      bool take_old = have_old;
      if (have_old && have_hash) {
        svalue* ok = &sorted_keys(old)[i];
        int c = strings_group ? compare_string_keys(ok, &(*hb)->key) : compare_other_keys(ok, &(*hb)->key);
        take_old = c < 0;
      }
      if (take_old) {
        move_in(&sorted_keys(old)[i], sorted_values(old, i));
        i++;
      } else {
        move_in(&(*hb)->key, (*hb)->values);
        hb++;
      }
    }
  };
  int32_t old_string_end = old ? old->string_count : 0;
  int32_t old_end = old ? sorted_entry_count(old) : 0;
  merge(0, old_string_end, list, first_other, true);
  merge(old_string_end, old_end, first_other, list + n, false);

  // Install the new block before releasing anything, so that whatever the
  // releases reach finds the mapping whole.
  m->sorted = fresh;
  for (int32_t i = 0; i < n; i++) free_block(list[i]);
  free_block(list);
  h->entry_count = 0;
  for (uint32_t b = 0; b <= h->mask; b++) h->buckets[b] = nullptr;
  drop_hash_part(m);
  charge(m, mapping_charge(m) - charge_before);

  // The old block: the live entries were moved; deleted entries still own
  // their values (0, or whatever was stored through an lvalue taken before
  // the deletion).
  if (old) {
    uint8_t* deleted = sorted_deleted_flags(old);
    for (int32_t i = 0; i < sorted_entry_count(old); i++) {
      if (!deleted[i]) continue;
      svalue* values = sorted_values(old, i);
      for (int32_t j = 0; j < old->width; j++) release_value(&values[j]);
    }
    free_block(old);
  }
  return true;
}

// Rebuilds the sorted part with its live entries only (the hash part is
// left alone). False when memory is short.
bool rebuild_sorted_part(mapping* m) {
  mapping_sorted* old = m->sorted;
  if (!old || old->deleted_count == 0) return true;
  int32_t strings = 0, others = 0;
  uint8_t* deleted = sorted_deleted_flags(old);
  for (int32_t i = 0; i < sorted_entry_count(old); i++)
    if (!deleted[i]) (i < old->string_count ? strings : others)++;
  mapping_sorted* fresh = nullptr;
  if (strings + others > 0) {
    fresh = allocate_sorted(strings, others, m->width);
    if (!fresh) return false;
    int32_t out = 0;
    for (int32_t i = 0; i < sorted_entry_count(old); i++) {
      if (deleted[i]) continue;
      sorted_keys(fresh)[out] = sorted_keys(old)[i];
      if (m->width > 0)
        std::memcpy(sorted_values(fresh, out), sorted_values(old, i), size_t(m->width) * sizeof(svalue));
      out++;
    }
  }
  int64_t charge_before = mapping_charge(m);
  m->sorted = fresh;
  charge(m, mapping_charge(m) - charge_before);
  for (int32_t i = 0; i < sorted_entry_count(old); i++) {
    if (!deleted[i]) continue;
    svalue* values = sorted_values(old, i);
    for (int32_t j = 0; j < old->width; j++) release_value(&values[j]);
  }
  free_block(old);
  return true;
}

// --- Copies ----------------------------------------------------------------------------

// Holds one counted mapping reference and releases it when it goes out of
// scope, so an error while a result is built leaks nothing.
struct mapping_holder {
  mapping* m;
  explicit mapping_holder(mapping* owned) : m(owned) {}
  mapping_holder(const mapping_holder&) = delete;
  mapping_holder& operator=(const mapping_holder&) = delete;
  ~mapping_holder() {
    if (m) free_mapping(m);
  }
  mapping* take() {
    mapping* r = m;
    m = nullptr;
    return r;
  }
};

using key_filter = bool (*)(const svalue* key, void* context);

// A copy of m's live entries for which skip (if given) is false, keeping
// the walk order: the sorted part stays sorted, the hash entries keep
// their buckets and chain order.
mapping* copy_mapping_filtered(mapping* m, key_filter skip, void* context) {
  mapping* r = allocate_mapping(0, m->width);
  if (!r) raise_runtime_error("Out of memory\n");
  mapping_holder hold(r);
  int32_t width = m->width;

  if (mapping_sorted* s = m->sorted) {
    uint8_t* deleted = sorted_deleted_flags(s);
    svalue* keys = sorted_keys(s);
    int32_t strings = 0, others = 0;
    for (int32_t i = 0; i < sorted_entry_count(s); i++) {
      if (deleted[i] || (skip && skip(&keys[i], context))) continue;
      (i < s->string_count ? strings : others)++;
    }
    if (strings + others > 0) {
      mapping_sorted* fresh = allocate_sorted(strings, others, width);
      if (!fresh) raise_runtime_error("Out of memory\n");
      prefill_sorted(fresh);
      r->sorted = fresh;
      charge(r, sorted_charge(fresh));
      int32_t out = 0;
      for (int32_t i = 0; i < sorted_entry_count(s); i++) {
        if (deleted[i] || (skip && skip(&keys[i], context))) continue;
        copy_value_into(&sorted_keys(fresh)[out], &keys[i]);
        sorted_deleted_flags(fresh)[out] = 0;
        fresh->deleted_count--;
        svalue* from = sorted_values(s, i);
        svalue* to = sorted_values(fresh, out);
        out++;
        for (int32_t j = 0; j < width; j++) copy_value_into(&to[j], &from[j]);
      }
    }
  }

  mapping_hash* h = m->hash;
  if (h && !h->freed && h->entry_count > 0) {
    int32_t kept = 0;
    for (uint32_t b = 0; b <= h->mask; b++)
      for (map_hash_entry* e = h->buckets[b]; e; e = e->next)
        if (!skip || !skip(&e->key, context)) kept++;
    if (kept > 0) {
      mapping_hash* rh = create_hash_part(r, h->mask + 1);
      if (!rh) raise_runtime_error("Out of memory\n");
      for (uint32_t b = 0; b <= h->mask; b++) {
        map_hash_entry** tail = &rh->buckets[b];
        for (map_hash_entry* e = h->buckets[b]; e; e = e->next) {
          if (skip && skip(&e->key, context)) continue;
          map_hash_entry* copy = allocate_hash_entry(width);
          if (!copy) raise_runtime_error("Out of memory\n");
          copy_value_into(&copy->key, &e->key);
          copy->hash = e->hash;
          *tail = copy;
          tail = &copy->next;
          rh->entry_count++;
          charge(r, hash_entry_charge(width));
          for (int32_t j = 0; j < width; j++) copy_value_into(&copy->values[j], &e->values[j]);
        }
      }
    }
  }
  return hold.take();
}

// Stores every live entry of `from` into `to` (same width), creating keys.
void store_entries(mapping* to, mapping* from) {
  struct context {
    mapping* to;
  } c{to};
  walk_mapping_entries(
      from,
      [](svalue* key, svalue* values, void* p) {
        mapping* target = static_cast<context*>(p)->to;
        svalue* slot = mapping_slot(target, key, true);
        if (!slot) raise_runtime_error("Out of memory\n");
        for (int32_t j = 0; j < target->width; j++) assign_slot(&slot[j], &values[j]);
      },
      &c);
}

// --- Garbage collection ------------------------------------------------------------------

// Mappings that lost keys during the counting pass, each holding one
// reference until it is rebuilt.
std::vector<mapping*, block_allocator<mapping*>>& lost_key_mappings() {
  static std::vector<mapping*, block_allocator<mapping*>> list;
  return list;
}

}  // namespace

// --- Key order -------------------------------------------------------------------------------

int16_t mapping_key_secondary(const svalue* key) {
  switch (key->type) {
    case T_STRING:
    case T_FLOAT:
    case T_CLOSURE:
    case T_SYMBOL:
    case T_QUOTED_ARRAY:
      return key->x;
    default:
      return int16_t(uint16_t(uint64_t(payload_identity(key)) << 1));
  }
}

int compare_mapping_keys(const svalue* a, const svalue* b) {
  bool sa = a->type == T_STRING, sb = b->type == T_STRING;
  if (sa && sb) return compare_string_keys(a, b);
  if (sa != sb) return sa ? -1 : 1;
  return compare_other_keys(a, b);
}

uint32_t mapping_key_hash(const svalue* key) {
  // Strings hash their text, so that a key of any kind finds its entry
  // without the string table.
  if (key->type == T_STRING) return string_text_hash(key_text(key));
  uint32_t w = uint16_t(key->type) | uint32_t(uint16_t(mapping_key_secondary(key))) << 16;
  uint64_t identity = uint64_t(payload_identity(key));
  // Numbers and floats hash their 32-bit value; addresses fold both halves.
  uint32_t u = (key->type == T_NUMBER || key->type == T_FLOAT) ? uint32_t(identity)
                                                               : uint32_t(identity) ^ uint32_t(identity >> 32);
  uint32_t h = w ^ u;
  if (key->type != T_NUMBER && key->type != T_FLOAT) {
    // Addresses of blocks share their low bits and differ by small strides;
    // without mixing, a mapping of many strings or objects crowds them into
    // a few long chains.
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
  }
  h ^= h >> 16;
  return h ^ (h >> 8);
}

// --- Records ---------------------------------------------------------------------------------

mapping* allocate_mapping(int32_t size, int32_t width) {
  if (size < 0 || width < 0) return nullptr;
  auto* m = static_cast<mapping*>(allocate_block(sizeof(mapping)));
  if (!m) return nullptr;
  m->ref = 1;
  m->hash = nullptr;
  m->sorted = nullptr;
  m->owner = creator_entry();
  m->width = width;
  if (size > 0) {
    uint32_t buckets = 1;
    while (buckets <= uint32_t(size) / 2) buckets *= 2;
    if (!create_hash_part(m, buckets)) {
      free_block(m);
      return nullptr;
    }
  }
  num_mappings++;
  charge(m, kRecordCharge);
  return m;
}

namespace {

// Mappings whose count reached 0 while another mapping was being freed
// wait here, linked through their owner field (uncharged by then), so that
// freeing a deeply nested structure does not recurse once per level.
mapping* mappings_to_free = nullptr;
bool freeing_mappings = false;

void destroy_mapping(mapping* m) {
  mapping_sorted* s = m->sorted;
  m->sorted = nullptr;
  mapping_hash* h = m->hash;
  if (h) {
    // Unlink everything first, then release, so that nothing reached by
    // the releases finds a half-freed table.
    map_hash_entry* chain = nullptr;
    for (uint32_t b = 0; b <= h->mask; b++) {
      for (map_hash_entry* e = h->buckets[b]; e;) {
        map_hash_entry* next = e->next;
        e->next = chain;
        chain = e;
        e = next;
      }
    }
    h->entry_count = 0;
    free_block(h->buckets);
    h->buckets = nullptr;
    h->mask = 0;
    free_sorted(s);
    while (chain) {
      map_hash_entry* next = chain->next;
      free_hash_entry(chain);
      chain = next;
    }
    free_removed_entries(h);
    h->pin_count = 0;
    // The record stays on the pending list with its hash part as marker.
    h->freed = true;
    note_freed_pending_mapping();
    return;
  }
  free_sorted(s);
  free_block(m);
}

}  // namespace

void free_mapping(mapping* m) {
  if (--m->ref > 0) return;
  charge(m, -mapping_charge(m));
  num_mappings--;
  m->owner = reinterpret_cast<wiz_entry*>(mappings_to_free);
  mappings_to_free = m;
  if (freeing_mappings) return;  // the loop below, further up, frees it
  freeing_mappings = true;
  struct end_of_freeing {
    ~end_of_freeing() { freeing_mappings = false; }
  } end;
  while (mappings_to_free) {
    mapping* dead = mappings_to_free;
    mappings_to_free = reinterpret_cast<mapping*>(dead->owner);
    // A record that stays behind as a marker keeps a valid owner.
    dead->owner = &default_wizlist_entry;
    destroy_mapping(dead);
  }
}

int64_t mapping_charge(const mapping* m) {
  int64_t total = kRecordCharge + sorted_charge(m->sorted);
  if (m->hash && !m->hash->freed) total += m->hash->entry_count * hash_entry_charge(m->width);
  return total;
}

int32_t mapping_size(const mapping* m) {
  int32_t n = 0;
  if (m->sorted) n += sorted_entry_count(m->sorted) - m->sorted->deleted_count;
  if (m->hash && !m->hash->freed) n += m->hash->entry_count;
  return n;
}

// --- Entries ---------------------------------------------------------------------------------

namespace {

// Where a key was found: its value slots, and the key's bucket hash (when
// it was computed) for an insertion that follows.
struct key_search {
  svalue* values = nullptr;
  uint32_t hash = 0;
  bool hashed = false;
  int32_t sorted_index = -1;     // the live sorted entry, or -1
  map_hash_entry** link = nullptr;  // the link to the hash entry, or nullptr
};

// Looks key up in both parts. A live key is in exactly one of them, so the
// order of the searches does not matter: string keys try the hash part
// first, by their text, and need the string table only for the sorted part.
void search_key(mapping* m, const svalue* key, key_search* r) {
  mapping_sorted* s = m->sorted;
  if (key->type == T_STRING) {
    r->hash = mapping_key_hash(key);
    r->hashed = true;
    if (mapping_hash* h = live_hash_part(m)) {
      if ((r->link = find_hash_link(h, key, r->hash))) {
        r->values = (*r->link)->values;
        return;
      }
    }
    if (s && s->string_count > 0) {
      svalue k;
      if (!search_form(key, &k)) return;
      if ((r->sorted_index = find_sorted(s, &k)) >= 0) r->values = sorted_values(s, r->sorted_index);
    }
    return;
  }
  if (s) {
    if ((r->sorted_index = find_sorted(s, key)) >= 0) {
      r->values = sorted_values(s, r->sorted_index);
      return;
    }
  }
  if (mapping_hash* h = live_hash_part(m)) {
    r->hash = mapping_key_hash(key);
    r->hashed = true;
    if ((r->link = find_hash_link(h, key, r->hash))) r->values = (*r->link)->values;
  }
}

}  // namespace

svalue* find_mapping_values(mapping* m, const svalue* key) {
  key_search r;
  search_key(m, key, &r);
  return r.values;
}

svalue* mapping_slot(mapping* m, const svalue* key, bool create) {
  key_search r;
  search_key(m, key, &r);
  if (r.values) return r.values;
  if (!create) return shared_zero_values(m->width);
  return add_hash_entry(m, key, r.hashed ? r.hash : mapping_key_hash(key));
}

bool remove_mapping_key(mapping* m, const svalue* key) {
  key_search r;
  search_key(m, key, &r);
  if (r.sorted_index >= 0) {
    delete_sorted_entry(m, r.sorted_index);
    return true;
  }
  if (r.link) {
    unlink_hash_entry(m, r.link);
    return true;
  }
  return false;
}

void walk_mapping_entries(mapping* m, void (*fn)(svalue* key, svalue* values, void* context), void* context) {
  if (mapping_sorted* s = m->sorted) {
    uint8_t* deleted = sorted_deleted_flags(s);
    for (int32_t i = 0; i < sorted_entry_count(s); i++)
      if (!deleted[i]) fn(&sorted_keys(s)[i], sorted_values(s, i), context);
  }
  if (mapping_hash* h = m->hash; h && !h->freed) {
    for (uint32_t b = 0; b <= h->mask; b++)
      for (map_hash_entry* e = h->buckets[b]; e; e = e->next) fn(&e->key, e->values, context);
  }
}

void remove_destructed_mapping_entries(mapping* m) {
  auto zero_destructed_values = [](svalue* values, int32_t width) {
    for (int32_t j = 0; j < width; j++)
      if (values[j].type == T_OBJECT && is_destructed(values[j].u.ob)) clear_slot(&values[j]);
  };
  if (mapping_sorted* s = m->sorted) {
    uint8_t* deleted = sorted_deleted_flags(s);
    for (int32_t i = 0; i < sorted_entry_count(s); i++) {
      if (deleted[i]) continue;
      svalue* key = &sorted_keys(s)[i];
      if (key->type == T_OBJECT && is_destructed(key->u.ob))
        delete_sorted_entry(m, i);
      else
        zero_destructed_values(sorted_values(s, i), s->width);
    }
  }
  if (mapping_hash* h = m->hash; h && !h->freed) {
    for (uint32_t b = 0; b <= h->mask; b++) {
      for (map_hash_entry** link = &h->buckets[b]; *link;) {
        map_hash_entry* e = *link;
        if (e->key.type == T_OBJECT && is_destructed(e->key.u.ob)) {
          unlink_hash_entry(m, link);
        } else {
          zero_destructed_values(e->values, e->width);
          link = &e->next;
        }
      }
    }
  }
}

void change_mapping_owner(mapping* m, wiz_entry* owner) {
  if (!owner) owner = &default_wizlist_entry;
  if (owner == m->owner) return;
  int64_t amount = mapping_charge(m);
  m->owner->mapping_total = int32_t(uint32_t(m->owner->mapping_total) - uint32_t(int32_t(amount)));
  owner->mapping_total = int32_t(uint32_t(owner->mapping_total) + uint32_t(int32_t(amount)));
  m->owner = owner;
}

// --- Operators ---------------------------------------------------------------------------------

mapping* copy_mapping(mapping* m) { return copy_mapping_filtered(m, nullptr, nullptr); }

mapping* add_mappings(mapping* m1, mapping* m2) {
  if (mapping_size(m2) == 0) return copy_mapping(m1);
  if (mapping_size(m1) == 0) return copy_mapping(m2);
  if (m1->width != m2->width) return copy_mapping(m1);
  mapping_holder result(copy_mapping(m1));
  store_entries(result.m, m2);
  return result.take();
}

void add_mapping_into(mapping* m1, mapping* m2) {
  if (mapping_size(m2) == 0) return;
  if (mapping_size(m1) == 0) {
    // Every entry of the old width is gone (deleted sorted entries and
    // removed hash entries keep their own width), so the width may change.
    m1->width = m2->width;
  } else if (m1->width != m2->width) {
    return;
  }
  if (m1 == m2) return;  // storing a mapping's entries into itself changes nothing
  store_entries(m1, m2);
}

mapping* subtract_mappings(mapping* m1, mapping* m2) {
  return copy_mapping_filtered(
      m1, [](const svalue* key, void* m2) { return find_mapping_values(static_cast<mapping*>(m2), key) != nullptr; },
      m2);
}

// --- Protection ----------------------------------------------------------------------------------

void pin_mapping(mapping* m) {
  if (!m->hash && !create_hash_part(m, 1)) raise_runtime_error("Out of memory\n");
  m->hash->pin_count++;
}

void unpin_mapping(mapping* m) {
  mapping_hash* h = m->hash;
  if (!h || h->pin_count <= 0) return;
  if (--h->pin_count == 0) free_removed_entries(h);
}

// --- Compaction ------------------------------------------------------------------------------------

void condense_mappings(int32_t n) {
  // A pin the interpreter keeps in its global protector slot would keep
  // that mapping from being compacted; nothing uses it between evaluations.
  if (svalue* slot = interpreter_protector_slot; slot && slot->type == T_PINNED_MAPPING) {
    mapping* pinned = slot->u.map;
    put_number(slot, 0);
    unpin_mapping(pinned);
    free_mapping(pinned);
  }

  if (n > num_pending_mappings) n = num_pending_mappings;
  if (n <= 0) {
    mapping_compaction_wanted = num_pending_mappings > 0;
    return;
  }
  mapping* taken = pending_head;
  mapping* last = taken;
  for (int32_t i = 1; i < n; i++) last = last->hash->next_pending;
  pending_head = last->hash->next_pending;
  if (!pending_head) pending_tail = nullptr;
  last->hash->next_pending = nullptr;
  num_pending_mappings -= n;
  mapping_compaction_wanted = num_pending_mappings > 0;

  for (mapping* m = taken; m;) {
    mapping* next = m->hash->next_pending;
    m->hash->next_pending = nullptr;
    if (m->hash->freed) {
      free_marker_record(m);
      purge_counter -= 2;
    } else if (m->hash->pin_count > 0) {
      // Still protected (an iteration or lvalue outlived its evaluation):
      // try again later rather than free entries someone points into.
      link_pending(m);
    } else {
      // The extra reference keeps the mapping alive while releasing the
      // dropped entries' values; dropping it may free the mapping.
      add_mapping_ref(m);
      if (!compact_mapping(m)) link_pending(m);  // memory is short: later
      free_mapping(m);
    }
    m = next;
  }
}

// --- Garbage collection ------------------------------------------------------------------------------

void walk_mapping_svalues(mapping* m, void (*fn)(svalue* values, int32_t n, bool is_key, void* context),
                          void* context) {
  if (mapping_sorted* s = m->sorted) {
    uint8_t* deleted = sorted_deleted_flags(s);
    for (int32_t i = 0; i < sorted_entry_count(s); i++) {
      if (!deleted[i]) fn(&sorted_keys(s)[i], 1, true, context);
      if (s->width > 0) fn(sorted_values(s, i), s->width, false, context);
    }
  }
  mapping_hash* h = m->hash;
  if (!h || h->freed) return;
  auto visit = [&](map_hash_entry* e) {
    fn(&e->key, 1, true, context);
    if (e->width > 0) fn(e->values, e->width, false, context);
  };
  for (uint32_t b = 0; b <= h->mask; b++)
    for (map_hash_entry* e = h->buckets[b]; e; e = e->next) visit(e);
  for (map_hash_entry* e = h->removed; e; e = e->next) visit(e);
}

void walk_mapping_blocks(const mapping* m, void (*fn)(void* block, void* context), void* context) {
  if (m->sorted) fn(m->sorted, context);
  mapping_hash* h = m->hash;
  if (!h) return;
  fn(h, context);
  if (h->freed) return;
  fn(h->buckets, context);
  for (uint32_t b = 0; b <= h->mask; b++)
    for (map_hash_entry* e = h->buckets[b]; e; e = e->next) fn(e, context);
  for (map_hash_entry* e = h->removed; e; e = e->next) fn(e, context);
}

void mark_mapping_key_lost(mapping* m, svalue* key) {
  mapping_sorted* s = m->sorted;
  if (s && key >= sorted_keys(s) && key < sorted_keys(s) + sorted_entry_count(s)) {
    // A sorted key keeps its bits (the block stays ordered); the flag says
    // it holds nothing any more.
    int32_t index = int32_t(key - sorted_keys(s));
    if (!sorted_deleted_flags(s)[index]) {
      sorted_deleted_flags(s)[index] = 1;
      s->deleted_count++;
    }
  } else {
    key->type = T_INVALID;
    key->x = 0;
  }
  add_mapping_ref(m);
  lost_key_mappings().push_back(m);
}

void clear_lost_key_mappings() {
  // The counts are being computed afresh, so the queue's references are
  // simply forgotten. The buffer goes too: no block may outlive a
  // collection unreported.
  std::vector<mapping*, block_allocator<mapping*>>().swap(lost_key_mappings());
}

void rebuild_lost_key_mappings() {
  auto& list = lost_key_mappings();
  std::vector<mapping*, block_allocator<mapping*>> queued;
  queued.swap(list);
  std::sort(queued.begin(), queued.end());
  for (size_t i = 0; i < queued.size(); i++) {
    mapping* m = queued[i];
    if (i > 0 && queued[i - 1] == m) {
      free_mapping(m);
      continue;
    }
    if (mapping_hash* h = m->hash; h && !h->freed) {
      for (uint32_t b = 0; b <= h->mask; b++) {
        for (map_hash_entry** link = &h->buckets[b]; *link;) {
          if ((*link)->key.type == T_INVALID)
            unlink_hash_entry(m, link);
          else
            link = &(*link)->next;
        }
      }
    }
    if (mapping_sorted* s = m->sorted) {
      uint8_t* deleted = sorted_deleted_flags(s);
      for (int32_t k = 0; k < sorted_entry_count(s); k++) {
        if (!deleted[k]) continue;
        svalue* values = sorted_values(s, k);
        for (int32_t j = 0; j < s->width; j++) clear_slot(&values[j]);
      }
      bool pinned = m->hash && m->hash->pin_count > 0;
      if (pinned || !rebuild_sorted_part(m)) {
        // Left for compaction, which drops deleted entries.
        if (!m->hash) create_hash_part(m, 1);
      }
    }
    free_mapping(m);
  }
}
