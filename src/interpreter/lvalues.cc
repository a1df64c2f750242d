// Indexing, reverse indexing and ranges on strings, arrays and mappings;
// every kind of lvalue (variables, elements, mapping values, characters,
// ranges, their protected forms) and the assignments through them. An
// unprotected character or range lvalue points at the one range-lvalue
// register and lives only until the next one is made; protected ones are
// heap records that keep their container alive.
#include <cstring>

#include "compiler/instructions.h"
#include "compiler/program.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "values/array.h"
#include "values/heap_lvalue.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"

svalue lvalue_protector = {T_INVALID, 0, {0}};
svalue scratch_lvalue = {T_NUMBER, 0, {0}};

namespace {

inline void put_lvalue(svalue* slot, svalue* target) {
  slot->type = T_LVALUE;
  slot->x = 0;
  slot->u.pointer = nullptr;
  slot->u.lvalue = target;
}

[[noreturn]] void illegal_index() { raise_runtime_error("Illegal index\n"); }
[[noreturn]] void index_out_of_bounds() { raise_runtime_error("Index out of bounds\n"); }

[[noreturn]] void illegal_indexing(bool lvalue) {
  write_stack_trace();
  raise_runtime_error(lvalue ? "(lvalue)Indexing on illegal type.\n" : "(value)Indexing on illegal type.\n");
}

[[noreturn]] void illegal_range_lvalue() {
  write_stack_trace();
  raise_runtime_error("(lvalue)range lvalue on illegal type.\n");
}

// Reads an element or mapping value into raw storage by the variable rules:
// a destructed object in the element becomes 0 there too.
void read_element_into(svalue* to, svalue* element) {
  put_number(to, 0);
  read_variable_into(to, element);
}

// Drops n operand slots below and including sp and puts *result (counted)
// into the lowest of them.
svalue* replace_operands(svalue* sp, int n, svalue* result) {
  svalue* base = sp - n + 1;
  for (svalue* v = sp; v >= base; v--) release_value(v);
  *base = *result;
  stack_top = base;
  return base;
}

svalue* number_operands(svalue* sp, int n, int32_t number) {
  svalue r = number_value(number);
  return replace_operands(sp, n, &r);
}

// A private string of text[start..end] (inclusive).
void put_substring(svalue* to, const char* text, int32_t start, int32_t end) {
  size_t n = end >= start ? size_t(end - start) + 1 : 0;
  char* copy = allocate_malloced_string(n);
  if (!copy) raise_runtime_error("Out of memory\n");
  std::memcpy(copy, text + (n ? start : 0), n);
  to->type = T_STRING;
  to->x = STRING_MALLOCED;
  to->u.pointer = nullptr;
  to->u.string = copy;
}

// The value of container[start..end] (both inclusive, already counted from
// the start) for strings and arrays.
void put_range(svalue* to, svalue* container, int32_t start, int32_t end) {
  if (container->type == T_STRING) {
    int32_t n = int32_t(string_value_length(container));
    if (start < 0) start = 0;
    if (end >= n) end = n - 1;
    put_substring(to, container->u.string, start, end < start ? start - 1 : end);
    return;
  }
  array* slice = slice_array(container->u.vec, start, end);
  if (!slice) {
    put_number(to, 0);
    return;
  }
  to->type = T_ARRAY;
  to->x = 0;
  to->u.pointer = nullptr;
  to->u.vec = slice;
}

inline int32_t container_size(const svalue* v) {
  return v->type == T_STRING ? int32_t(string_value_length(v)) : int32_t(v->u.vec->size);
}

// Follows a chain of references and protected element lvalues to the final
// svalue. When the stack slot itself holds a protected element record, its
// protector is taken over (*taken set): the record may then be released
// without letting go of the container.
svalue* follow_lvalue(svalue* slot, svalue* taken) {
  taken->type = T_INVALID;
  if (slot->type != T_LVALUE) raise_runtime_error("Illegal lvalue\n");
  svalue* v = slot->u.lvalue;
  if (v->type == T_PROTECTED_LVALUE) {
    auto* record = reinterpret_cast<protected_lvalue*>(v);
    *taken = record->protector;
    record->protector.type = T_INVALID;
  }
  while (v->type == T_LVALUE || v->type == T_PROTECTED_LVALUE) v = v->u.lvalue;
  return v;
}

// A protector that was taken over but not given to a new record waits in
// the global slot, so the container outlives the lvalue made from it.
void park_protector(svalue* taken) {
  if (taken->type == T_INVALID) return;
  interpreter_protector_slot = &lvalue_protector;
  svalue old = lvalue_protector;
  lvalue_protector = *taken;
  taken->type = T_INVALID;
  if (old.type != T_INVALID) release_protector(&old);
}

void drop_protector(svalue* taken) {
  if (taken->type != T_INVALID) release_protector(taken);
  taken->type = T_INVALID;
}

// Holds a taken-over protector until it is given away; releases it when an
// error unwinds.
struct protector_holder {
  svalue value;
  protector_holder() { value.type = T_INVALID; }
  ~protector_holder() { drop_protector(&value); }
  protector_holder(const protector_holder&) = delete;
  protector_holder& operator=(const protector_holder&) = delete;
};

// An index operand as a position counted from the start (reverse: from the
// end, size - i, with i at least 1).
int32_t element_position(const svalue* index, int32_t size, bool reverse) {
  if (index->type != T_NUMBER) illegal_index();
  int32_t i = index->u.number;
  if (reverse) {
    if (i < 1) illegal_index();
    int64_t at = int64_t(size) - i;
    if (at < 0) index_out_of_bounds();
    return int32_t(at);
  }
  if (i < 0) illegal_index();
  if (i >= size) index_out_of_bounds();
  return i;
}

}  // namespace

// --- Rvalue indexing --------------------------------------------------------------

svalue* op_index(svalue* sp) {
  svalue* container = sp - 1;
  svalue* index = sp;
  svalue r;
  switch (container->type) {
    case T_STRING: {
      if (index->type != T_NUMBER || index->u.number < 0) illegal_index();
      size_t at = size_t(index->u.number);
      int32_t c = at < string_value_length(container) ? int8_t(container->u.string[at]) : 0;
      return number_operands(sp, 2, c);
    }
    case T_ARRAY: {
      array* a = container->u.vec;
      int32_t at = element_position(index, int32_t(a->size), false);
      read_element_into(&r, &a->item[at]);
      return replace_operands(sp, 2, &r);
    }
    case T_MAPPING: {
      mapping* m = container->u.map;
      if (m->width < 1) illegal_indexing(false);
      svalue* values = find_mapping_values(m, index);
      if (!values) return number_operands(sp, 2, 0);
      read_element_into(&r, &values[0]);
      return replace_operands(sp, 2, &r);
    }
    default:
      illegal_indexing(false);
  }
}

svalue* op_rindex(svalue* sp) {
  svalue* container = sp - 1;
  svalue* index = sp;
  if (container->type == T_STRING) {
    if (index->type != T_NUMBER || index->u.number < 1) illegal_index();
    int64_t at = int64_t(string_value_length(container)) - index->u.number;
    return number_operands(sp, 2, at < 0 ? 0 : int8_t(container->u.string[at]));
  }
  if (container->type == T_ARRAY) {
    array* a = container->u.vec;
    int32_t at = element_position(index, int32_t(a->size), true);
    svalue r;
    read_element_into(&r, &a->item[at]);
    return replace_operands(sp, 2, &r);
  }
  illegal_indexing(false);
}

svalue* op_map_index(svalue* sp) {
  svalue* container = sp - 2;
  svalue* key = sp - 1;
  svalue* index = sp;
  if (container->type != T_MAPPING) raise_bad_argument(1, I_MAP_INDEX);
  if (index->type != T_NUMBER) raise_bad_argument(3, I_MAP_INDEX);
  mapping* m = container->u.map;
  if (uint32_t(index->u.number) >= uint32_t(m->width)) illegal_index();
  svalue* values = find_mapping_values(m, key);
  if (!values) return number_operands(sp, 3, 0);
  svalue r;
  read_element_into(&r, &values[index->u.number]);
  return replace_operands(sp, 3, &r);
}

// --- Rvalue ranges ------------------------------------------------------------------

svalue* op_range(svalue* sp, int code) {
  svalue* container = sp - 2;
  svalue* from = sp - 1;
  svalue* to = sp;
  if (from->type != T_NUMBER) raise_runtime_error("Bad type of start interval to [ .. ] range.\n");
  if (to->type != T_NUMBER) raise_runtime_error("Bad type of end interval to [ .. ] range.\n");
  if (container->type != T_STRING && container->type != T_ARRAY)
    raise_runtime_error("Bad argument to [ .. ] range operand.\n");
  int64_t size = container_size(container);
  int64_t start = from->u.number, end = to->u.number;
  if (code == I_RN_RANGE || code == I_RR_RANGE) start = size - start;
  if (code == I_NR_RANGE || code == I_RR_RANGE) end = size - end;
  auto clamp = [](int64_t v) { return int32_t(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v); };
  svalue r;
  put_range(&r, container, clamp(start), clamp(end));
  return replace_operands(sp, 3, &r);
}

svalue* op_extract3(svalue* sp) {
  svalue* container = sp - 2;
  if (container->type != T_STRING && container->type != T_ARRAY) raise_bad_argument(1, I_EXTRACT);
  if (sp[-1].type != T_NUMBER) raise_bad_argument(2, I_EXTRACT);
  if (sp->type != T_NUMBER) raise_bad_argument(3, I_EXTRACT);
  svalue r;
  put_range(&r, container, sp[-1].u.number, sp->u.number);
  return replace_operands(sp, 3, &r);
}

svalue* op_extract2(svalue* sp) {
  svalue* container = sp - 1;
  if (container->type != T_STRING && container->type != T_ARRAY) raise_bad_argument(1, I_EXTRACT);
  if (sp->type != T_NUMBER) raise_bad_argument(2, I_EXTRACT);
  int64_t size = container_size(container);
  int64_t start = sp->u.number;
  if (start < 0) start += size;
  if (start < 0) start = 0;
  svalue r;
  put_range(&r, container, int32_t(start > INT32_MAX ? INT32_MAX : start), int32_t(size - 1));
  return replace_operands(sp, 2, &r);
}

svalue* op_extract1(svalue* sp) {
  if (sp->type != T_STRING) raise_bad_argument(1, I_EXTRACT);
  return sp;
}

// --- Lvalues of variables in virtually inherited programs -------------------------------

svalue* op_virtual_variable(svalue* sp, int index, bool as_lvalue) {
  // Find the inherit of the running program that holds virtually the
  // program whose own variables hold index, then the entry of the object's
  // own program that holds the same program virtually. Only virtual
  // entries count (a plain inherit of the same program has a copy of its
  // own), and only the program's own variables: those it got from virtual
  // inherits itself lie elsewhere, at the entries of their programs.
  const program* running = running_program;
  const program* own = current_object->prog;
  svalue* variable = nullptr;
  for (int i = 0; i < running->inherit_count && !variable; i++) {
    const inherit_entry& in = running->inherit_table[i];
    int first = in.var_base + static_cast<int>(virtual_group_variables(in.inherited_prog));
    if (index < first || index >= in.var_base + in.inherited_prog->var_count) continue;
    if (!inherit_holds_virtually(running, in)) continue;
    for (int j = 0; j < own->inherit_count; j++) {
      const inherit_entry& mine = own->inherit_table[j];
      if (mine.inherited_prog != in.inherited_prog || !inherit_holds_virtually(own, mine)) continue;
      variable = &current_object->variables[index - in.var_base + mine.var_base];
      break;
    }
  }
  if (!variable) raise_runtime_error("Virtual variable %d not found\n", index);
  sp++;
  if (as_lvalue) {
    put_lvalue(sp, variable);
  } else {
    put_number(sp, 0);
    stack_top = sp;
    read_variable_into(sp, variable);
  }
  stack_top = sp;
  return sp;
}

// --- Lvalues of elements -------------------------------------------------------------------

svalue* op_push_indexed_lvalue(svalue* sp, bool reverse, bool is_protected) {
  svalue* container = sp - 1;
  svalue* index = sp;
  svalue* element;
  if (container->type == T_ARRAY) {
    array* a = container->u.vec;
    element = &a->item[element_position(index, int32_t(a->size), reverse)];
  } else if (container->type == T_MAPPING && !reverse && container->u.map->width > 0) {
    element = mapping_slot(container->u.map, index, true);
    if (!element) raise_runtime_error("Out of memory\n");
  } else {
    illegal_indexing(true);
  }
  release_value(index);
  if (is_protected) {
    // The container's reference on the stack becomes the protector.
    svalue protector;
    if (container->type == T_ARRAY) {
      protector = *container;
    } else {
      make_mapping_protector(&protector, container->u.map);
      free_mapping(container->u.map);
    }
    put_number(container, 0);
    stack_top = container;
    put_lvalue(container, make_protected_lvalue(element, &protector));
    return container;
  }
  bool last_reference =
      container->type == T_ARRAY ? container->u.vec->ref == 1 : container->u.map->ref == 1;
  if (last_reference) {
    // Nothing else holds the container: the assignment that follows goes to
    // a copy and changes nothing visible.
    svalue copy;
    put_number(&copy, 0);
    copy_value_into(&copy, element);
    release_value(&scratch_lvalue);
    scratch_lvalue = copy;
    element = &scratch_lvalue;
  }
  release_value(container);
  put_lvalue(container, element);
  stack_top = container;
  return container;
}

svalue* op_push_indexed_map_lvalue(svalue* sp, bool is_protected) {
  int code = is_protected ? I_PUSH_PROTECTED_INDEXED_MAP_LVALUE : I_PUSH_INDEXED_MAP_LVALUE;
  svalue* container = sp - 2;
  svalue* key = sp - 1;
  svalue* index = sp;
  if (container->type != T_MAPPING) raise_bad_argument(1, code);
  if (index->type != T_NUMBER) raise_bad_argument(3, code);
  mapping* m = container->u.map;
  if (uint32_t(index->u.number) >= uint32_t(m->width)) illegal_index();
  svalue* values = mapping_slot(m, key, true);
  if (!values) raise_runtime_error("Out of memory\n");
  svalue* element = &values[index->u.number];
  release_value(index);
  release_value(key);
  stack_top = container;
  if (is_protected) {
    svalue protector;
    make_mapping_protector(&protector, m);
    free_mapping(m);
    put_number(container, 0);
    put_lvalue(container, make_protected_lvalue(element, &protector));
    return container;
  }
  if (m->ref == 1) {
    svalue copy;
    put_number(&copy, 0);
    copy_value_into(&copy, element);
    release_value(&scratch_lvalue);
    scratch_lvalue = copy;
    element = &scratch_lvalue;
  }
  release_value(container);
  put_lvalue(container, element);
  return container;
}

svalue* op_index_lvalue(svalue* sp, bool reverse, bool is_protected) {
  // The index comes first, the variable's lvalue is on top.
  svalue* index = sp - 1;
  svalue* lvalue = sp;
  protector_holder taken;
  svalue* target = follow_lvalue(lvalue, &taken.value);
  svalue* result = nullptr;
  switch (target->type) {
    case T_ARRAY: {
      array* a = target->u.vec;
      svalue* element = &a->item[element_position(index, int32_t(a->size), reverse)];
      if (is_protected) {
        svalue protector = *target;
        add_array_ref(a);
        result = make_protected_lvalue(element, &protector);
      } else {
        result = element;
      }
      park_protector(&taken.value);
      break;
    }
    case T_MAPPING: {
      if (reverse || target->u.map->width < 1) illegal_indexing(true);
      mapping* m = target->u.map;
      svalue* values = mapping_slot(m, index, true);
      if (!values) raise_runtime_error("Out of memory\n");
      if (is_protected) {
        svalue protector;
        make_mapping_protector(&protector, m);
        result = make_protected_lvalue(values, &protector);
      } else {
        result = values;
      }
      park_protector(&taken.value);
      break;
    }
    case T_STRING: {
      if (index->type != T_NUMBER) illegal_index();
      int32_t length = int32_t(string_value_length(target));
      int32_t at = index->u.number;
      if (reverse) {
        if (at < 1) illegal_index();
        at = length - at;
        if (at < 0) index_out_of_bounds();
      } else if (at < 0) {
        illegal_index();
      }
      if (at >= length) index_out_of_bounds();
      if (is_protected) {
        result = make_protected_char_lvalue(target, at, &taken.value);
      } else {
        result = set_char_lvalue_register(target, at);
        park_protector(&taken.value);
      }
      break;
    }
    default:
      illegal_indexing(true);
  }
  release_value(lvalue);
  release_value(index);
  put_lvalue(index, result);
  stack_top = index;
  return index;
}

// --- Lvalues of ranges ---------------------------------------------------------------------

svalue* op_range_lvalue(svalue* sp, int code) {
  bool is_protected = code >= I_PROTECTED_RANGE_LVALUE || code == I_PROTECTED_EXTRACT_LVALUE;
  bool extract = code == I_EXTRACT_LVALUE || code == I_PROTECTED_EXTRACT_LVALUE;
  // The bounds come first, the variable's lvalue is on top.
  int operands = extract ? 2 : 3;
  svalue* lvalue = sp;
  svalue* from = sp - operands + 1;
  svalue* to = extract ? nullptr : sp - 1;
  protector_holder taken;
  svalue* target = follow_lvalue(lvalue, &taken.value);
  if (target->type != T_STRING && target->type != T_ARRAY) illegal_range_lvalue();
  int64_t size = container_size(target);
  bool start_reversed = code == I_RN_RANGE_LVALUE || code == I_RR_RANGE_LVALUE ||
                        code == I_PROTECTED_RN_RANGE_LVALUE || code == I_PROTECTED_RR_RANGE_LVALUE;
  bool end_reversed = code == I_NR_RANGE_LVALUE || code == I_RR_RANGE_LVALUE ||
                      code == I_PROTECTED_NR_RANGE_LVALUE || code == I_PROTECTED_RR_RANGE_LVALUE;
  int64_t end;
  if (extract) {
    end = size;
  } else {
    if (to->type != T_NUMBER) illegal_index();
    end = to->u.number;
    if (end_reversed) end = size - end;
    end += 1;  // exclusive
    if (end < 0 || end > size) index_out_of_bounds();
  }
  if (from->type != T_NUMBER) illegal_index();
  int64_t start = from->u.number;
  if (start_reversed) start = size - start;
  if (extract && start < 0) start += size;
  if (start < 0 || start > size) index_out_of_bounds();
  svalue* result;
  if (is_protected) {
    if (target->type == T_STRING)
      result = make_protected_string_range_lvalue(target, int32_t(start), int32_t(end), &taken.value);
    else
      result = make_protected_array_range_lvalue(target, int32_t(start), int32_t(end), &taken.value);
  } else {
    result = target->type == T_STRING ? set_string_range_lvalue_register(target, int32_t(start), int32_t(end))
                                      : set_array_range_lvalue_register(target, int32_t(start), int32_t(end));
    park_protector(&taken.value);
  }
  for (svalue* v = sp; v >= from; v--) release_value(v);
  put_lvalue(from, result);
  stack_top = from;
  return from;
}

// --- Assignment -------------------------------------------------------------------------------

svalue* op_assign(svalue* sp, bool keep_value) {
  svalue* value = sp - 1;
  // A reference stored into a variable or element would outlive what it
  // points at: the value it refers to is stored instead.
  if (value->type == T_LVALUE) dereference_value(value);
  if (sp->type != T_LVALUE) raise_runtime_error("Illegal lvalue\n");
  svalue* target = sp->u.lvalue;
  if (keep_value) {
    store_value(target, value);
    release_value(sp);
    stack_top = value;
    return value;
  }
  // The value is moved: its slot no longer owns it.
  svalue moved = *value;
  put_number(value, 0);
  stack_top = sp;
  move_value(target, &moved);
  release_value(sp);
  stack_top = value - 1;
  return value - 1;
}
