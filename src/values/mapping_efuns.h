// The mapping efuns as C++ functions over svalues and mappings, for the
// interpreter to call once it has checked argument types. Arguments stay
// with the caller (which releases them); every result is a new reference.
// The iterating efuns call back into Vesk code through call_callback.
#pragma once

#include <cstdint>

#include "values/array.h"
#include "values/mapping.h"
#include "values/svalue.h"

// allocate_mapping(size, width): both non-negative numbers.
mapping* efun_allocate_mapping(const svalue* size, const svalue* width);

// mkmapping(keys, values1, ..., valuesN): every argument an array.
mapping* efun_mkmapping(const svalue* args, int num_args);

array* efun_m_indices(mapping* m);
// Each key's first value; m must have at least one value per key.
array* efun_m_values(mapping* m);
// Removes key from m in place and returns m (one more reference).
mapping* efun_m_delete(mapping* m, const svalue* key);
int32_t efun_m_sizeof(mapping* m);
mapping* efun_copy_mapping(mapping* m);

// mapping_contains(&ref1, ..., &refN, m, key): args[0..N) are references
// (T_LVALUE), args[N] the mapping, args[N + 1] the key.
int32_t efun_mapping_contains(svalue* args, int num_args);

// member(m, key): 1 if key is present.
int32_t efun_member_mapping(mapping* m, const svalue* key);

// walk_mapping(m, fun, [ob], extra...), filter_mapping and map_mapping with
// the same arguments: args[0] is the mapping, args[1] a closure or a
// function name, then (for a name) the object or its name, then the extra
// arguments.
void efun_walk_mapping(svalue* args, int num_args);
mapping* efun_filter_mapping(svalue* args, int num_args);
mapping* efun_map_mapping(svalue* args, int num_args);
