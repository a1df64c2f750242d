// The mapping efuns: construction, keys and values, deletion, membership,
// and the three efuns that call Vesk code for every entry. Those work from a
// snapshot of the keys and value slots taken with the hash part pinned, so
// the called code may change or delete entries; the snapshot, the pin and
// any half-built result are released however the call ends.
#include "values/mapping_efuns.h"

#include "interpreter/errors.h"
#include "memory/allocate.h"
#include "values/array_efuns.h"
#include "values/callback.h"
#include "world/object.h"

namespace {

// One counted mapping reference, released when it goes out of scope.
struct mapping_guard {
  mapping* m;
  explicit mapping_guard(mapping* owned) : m(owned) {}
  mapping_guard(const mapping_guard&) = delete;
  mapping_guard& operator=(const mapping_guard&) = delete;
  ~mapping_guard() {
    if (m) free_mapping(m);
  }
  mapping* take() {
    mapping* r = m;
    m = nullptr;
    return r;
  }
};

// A value this code owns until it hands it on.
struct owned_value {
  svalue v = number_value(0);
  owned_value() = default;
  owned_value(const owned_value&) = delete;
  owned_value& operator=(const owned_value&) = delete;
  ~owned_value() { release_value(&v); }
};

// The entries of a mapping as they were before the first call: each key
// (counted) and a pointer to its value slots. While the snapshot lives the
// mapping is referenced and its hash part pinned, so the slots stay valid
// even when the called code deletes their keys.
struct mapping_snapshot {
  struct entry {
    svalue key;
    svalue* values;
  };
  mapping* m = nullptr;
  entry* entries = nullptr;
  int32_t count = 0;
  int32_t width = 0;

  mapping_snapshot() = default;
  mapping_snapshot(const mapping_snapshot&) = delete;
  mapping_snapshot& operator=(const mapping_snapshot&) = delete;
  ~mapping_snapshot() {
    for (int32_t i = 0; i < count; i++) release_value(&entries[i].key);
    free_block(entries);
    if (m) {
      unpin_mapping(m);
      free_mapping(m);
    }
  }

  void take(mapping* map) {
    remove_destructed_mapping_entries(map);
    pin_mapping(map);
    add_mapping_ref(map);
    m = map;
    width = map->width;
    int32_t n = mapping_size(map);
    if (n == 0) return;
    entries = static_cast<entry*>(allocate_block(size_t(n) * sizeof(entry)));
    if (!entries) raise_runtime_error("Out of memory\n");
    walk_mapping_entries(
        map,
        [](svalue* key, svalue* values, void* p) {
          auto* self = static_cast<mapping_snapshot*>(p);
          entry* e = &self->entries[self->count];
          copy_value_into(&e->key, key);
          e->values = values;
          self->count++;
        },
        this);
  }
};

mapping* mapping_argument(const svalue* args, int index, const char* efun_name) {
  if (args[index].type != T_MAPPING) raise_runtime_error("Bad argument %d to %s()\n", index + 1, efun_name);
  return args[index].u.map;
}

bool is_zero(const svalue* v) { return v->type == T_NUMBER && v->u.number == 0; }

}  // namespace

mapping* efun_allocate_mapping(const svalue* size, const svalue* width) {
  if (size->type != T_NUMBER || size->u.number < 0) raise_runtime_error("Bad argument %d to %s()\n", 1, "allocate_mapping");
  if (width->type != T_NUMBER || width->u.number < 0)
    raise_runtime_error("Bad argument %d to %s()\n", 2, "allocate_mapping");
  mapping* m = allocate_mapping(size->u.number, width->u.number);
  if (!m) raise_runtime_error("Out of memory\n");
  return m;
}

mapping* efun_mkmapping(const svalue* args, int num_args) {
  int32_t length = MAX_ARRAY_SIZE;
  for (int i = 0; i < num_args; i++) {
    if (args[i].type != T_ARRAY) raise_runtime_error("Bad argument %d to %s()\n", i + 1, "mkmapping");
    if (int32_t(args[i].u.vec->size) < length) length = int32_t(args[i].u.vec->size);
  }
  int32_t width = num_args - 1;
  mapping* m = allocate_mapping(length, width);
  if (!m) raise_runtime_error("Out of memory\n");
  mapping_guard result(m);
  // From the last index to the first, so that for a repeated key the values
  // of its first occurrence are the ones that stay.
  for (int32_t i = length - 1; i >= 0; i--) {
    svalue* key = &args[0].u.vec->item[i];
    zero_destructed_element(key);
    svalue* slot = mapping_slot(m, key, true);
    if (!slot) raise_runtime_error("Out of memory\n");
    for (int32_t j = 0; j < width; j++) {
      svalue* value = &args[j + 1].u.vec->item[i];
      zero_destructed_element(value);
      svalue copy;
      copy_value_into(&copy, value);
      svalue old = slot[j];
      slot[j] = copy;
      release_value(&old);
    }
  }
  return result.take();
}

array* efun_m_indices(mapping* m) {
  remove_destructed_mapping_entries(m);
  array_guard result(new_array(mapping_size(m)));
  struct context {
    array* a;
    uint32_t filled;
  } c{result.a, 0};
  walk_mapping_entries(
      m,
      [](svalue* key, svalue*, void* p) {
        auto* c = static_cast<context*>(p);
        copy_value_into(&c->a->item[c->filled++], key);
      },
      &c);
  return result.take();
}

array* efun_m_values(mapping* m) {
  if (m->width < 1) raise_runtime_error("Bad argument %d to %s()\n", 1, "m_values");
  remove_destructed_mapping_entries(m);
  array_guard result(new_array(mapping_size(m)));
  struct context {
    array* a;
    uint32_t filled;
  } c{result.a, 0};
  walk_mapping_entries(
      m,
      [](svalue*, svalue* values, void* p) {
        auto* c = static_cast<context*>(p);
        copy_value_into(&c->a->item[c->filled++], &values[0]);
      },
      &c);
  return result.take();
}

mapping* efun_m_delete(mapping* m, const svalue* key) {
  remove_mapping_key(m, key);
  add_mapping_ref(m);
  return m;
}

int32_t efun_m_sizeof(mapping* m) { return mapping_size(m); }

mapping* efun_copy_mapping(mapping* m) { return copy_mapping(m); }

int32_t efun_mapping_contains(svalue* args, int num_args) {
  int references = num_args - 2;
  if (references < 0) raise_runtime_error("Bad argument %d to %s()\n", 1, "mapping_contains");
  mapping* m = mapping_argument(args, references, "mapping_contains");
  if (m->width != references) raise_runtime_error("Bad argument %d to %s()\n", references + 1, "mapping_contains");
  for (int i = 0; i < references; i++)
    if (args[i].type != T_LVALUE) raise_runtime_error("Bad argument %d to %s()\n", i + 1, "mapping_contains");
  svalue* values = find_mapping_values(m, &args[references + 1]);
  if (!values) return 0;
  for (int i = 0; i < references; i++) {
    // Mapping values are read like array elements: a destructed object
    // reads as 0, also in the mapping.
    zero_destructed_element(&values[i]);
    store_value(&args[i], &values[i]);
  }
  return 1;
}

int32_t efun_member_mapping(mapping* m, const svalue* key) { return find_mapping_values(m, key) ? 1 : 0; }

void efun_walk_mapping(svalue* args, int num_args) {
  mapping* m = mapping_argument(args, 0, "walk_mapping");
  efun_callback fun;
  build_efun_callback(&fun, args + 1, num_args - 1, "walk_mapping", 2, true);
  mapping_snapshot snapshot;
  snapshot.take(m);
  int32_t width = snapshot.width;
  scratch_buffer<svalue> call_args(size_t(width) + 1);
  for (int32_t i = 0; i < snapshot.count; i++) {
    if (fun.cb.ob && is_destructed(fun.cb.ob)) raise_runtime_error("Object used by walk_mapping destructed");
    mapping_snapshot::entry* e = &snapshot.entries[i];
    call_args[0] = e->key;
    for (int32_t j = 0; j < width; j++) {
      svalue* lvalue = &call_args[size_t(j) + 1];
      lvalue->type = T_LVALUE;
      lvalue->x = 0;
      lvalue->u.lvalue = &e->values[j];
    }
    owned_value answer;
    call_callback(&fun.cb, call_args.items, width + 1, &answer.v);
  }
}

mapping* efun_filter_mapping(svalue* args, int num_args) {
  mapping* m = mapping_argument(args, 0, "filter_mapping");
  efun_callback fun;
  build_efun_callback(&fun, args + 1, num_args - 1, "filter_mapping", 2, true);
  mapping_snapshot snapshot;
  snapshot.take(m);
  mapping* r = allocate_mapping(0, snapshot.width);
  if (!r) raise_runtime_error("Out of memory\n");
  mapping_guard result(r);
  for (int32_t i = 0; i < snapshot.count; i++) {
    // Without its object nothing more can be asked: what was kept so far
    // is the result.
    if (fun.cb.ob && is_destructed(fun.cb.ob)) break;
    mapping_snapshot::entry* e = &snapshot.entries[i];
    owned_value answer;
    call_callback(&fun.cb, &e->key, 1, &answer.v);
    if (is_zero(&answer.v)) continue;
    svalue* slot = mapping_slot(r, &e->key, true);
    if (!slot) raise_runtime_error("Out of memory\n");
    for (int32_t j = 0; j < snapshot.width; j++) {
      svalue copy;
      copy_value_into(&copy, &e->values[j]);
      svalue old = slot[j];
      slot[j] = copy;
      release_value(&old);
    }
  }
  return result.take();
}

mapping* efun_map_mapping(svalue* args, int num_args) {
  mapping* m = mapping_argument(args, 0, "map_mapping");
  efun_callback fun;
  build_efun_callback(&fun, args + 1, num_args - 1, "map_mapping", 2, true);
  mapping_snapshot snapshot;
  snapshot.take(m);
  mapping* r = allocate_mapping(0, 1);
  if (!r) raise_runtime_error("Out of memory\n");
  mapping_guard result(r);
  for (int32_t i = 0; i < snapshot.count; i++) {
    if (fun.cb.ob && is_destructed(fun.cb.ob)) raise_runtime_error("Object used by map_mapping destructed");
    mapping_snapshot::entry* e = &snapshot.entries[i];
    owned_value answer;
    call_callback(&fun.cb, &e->key, 1, &answer.v);  // a missing function leaves 0
    svalue* slot = mapping_slot(r, &e->key, true);
    if (!slot) raise_runtime_error("Out of memory\n");
    svalue old = slot[0];
    move_value_into(&slot[0], &answer.v);
    answer.v = number_value(0);
    release_value(&old);
  }
  return result.take();
}
