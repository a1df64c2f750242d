// The copy, move and release primitives that keep reference counts right
// for every kind of svalue, reading variables onto the stack, and the
// shared constants. Character and range targets are handled with the heap
// lvalue records (heap_lvalue.cc).
#include "values/svalue.h"

#include <cstring>

#include "compiler/closure.h"
#include "interpreter/errors.h"
#include "values/array.h"
#include "values/heap_lvalue.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "values/string_block.h"
#include "world/object.h"

const svalue const0 = {T_NUMBER, 0, {.number = 0}};
const svalue const1 = {T_NUMBER, 0, {.number = 1}};
const svalue const_invalid = {T_INVALID, 0, {.pointer = nullptr}};

namespace {

[[noreturn]] void out_of_memory_error() { raise_runtime_error("Out of memory\n"); }

inline std::string_view string_text(const svalue* v) { return std::string_view(v->u.string, string_value_length(v)); }

// Tags whose payload is counted and released with the value itself.
inline bool holds_counted_payload(int16_t type) { return type >= T_STRING && type <= T_QUOTED_ARRAY; }

// Character and range targets, reached only through a T_LVALUE.
inline bool is_special_target(int16_t type) { return type >= T_CHAR_LVALUE && type <= T_PROTECTED_ARRAY_RANGE_LVALUE; }

inline void set_string(svalue* v, char* text, int16_t kind) {
  v->type = T_STRING;
  v->x = kind;
  v->u.pointer = nullptr;
  v->u.string = text;
}

// Counts what a copy of `from` (already copied field by field into `to`)
// refers to. A private string gets a fresh block and a borrowed one
// becomes shared. Returns false when that allocation failed; `to` is then
// the number 0.
bool count_copy(svalue* to, const svalue* from) {
  switch (from->type) {
    case T_STRING:
      if (from->x == STRING_MALLOCED) {
        char* copy = make_malloced_string(string_text(from));
        if (!copy) {
          put_number(to, 0);
          return false;
        }
        to->u.string = copy;
      } else if (from->x == STRING_BORROWED) {
        char* shared = share_string(from->u.string);
        if (!shared) {
          put_number(to, 0);
          return false;
        }
        set_string(to, shared, STRING_SHARED);
      } else {
        increment_shared_string(from->u.string);
      }
      return true;
    case T_SYMBOL:
      increment_shared_string(from->u.string);
      return true;
    case T_ARRAY:
    case T_QUOTED_ARRAY:
      add_array_ref(from->u.vec);
      return true;
    case T_MAPPING:
      add_mapping_ref(from->u.map);
      return true;
    case T_OBJECT:
      add_object_ref(from->u.ob);
      return true;
    case T_CLOSURE:
      add_closure_ref(from);
      return true;
    default:
      return true;
  }
}

// Moves `from` into `to`, turning a borrowed string into a shared one.
// Returns false when that failed; `to` is then the number 0.
bool move_fields(svalue* to, const svalue* from) {
  *to = *from;
  if (from->type == T_STRING && from->x == STRING_BORROWED) {
    char* shared = share_string(from->u.string);
    if (!shared) {
      put_number(to, 0);
      return false;
    }
    set_string(to, shared, STRING_SHARED);
  }
  return true;
}

// The final target of an lvalue chain.
inline svalue* follow_lvalues(svalue* dest) {
  while (dest->type == T_LVALUE || dest->type == T_PROTECTED_LVALUE) dest = dest->u.lvalue;
  return dest;
}

}  // namespace

void release_value(svalue* v) {
  switch (v->type) {
    case T_STRING:
      if (v->x == STRING_MALLOCED)
        free_malloced_string(v->u.string);
      else if (v->x == STRING_SHARED)
        release_shared_string(v->u.string);
      return;
    case T_SYMBOL:
      release_shared_string(v->u.string);
      return;
    case T_ARRAY:
    case T_QUOTED_ARRAY:
      release_array(v->u.vec);
      return;
    case T_OBJECT:
      free_object(v->u.ob);
      return;
    case T_MAPPING:
      free_mapping(v->u.map);
      return;
    case T_PINNED_MAPPING:
      unpin_mapping(v->u.map);
      free_mapping(v->u.map);
      return;
    case T_CLOSURE:
      free_closure(v);
      return;
    case T_LVALUE:
      if (v->u.lvalue && is_heap_lvalue_tag(v->u.lvalue->type)) release_heap_lvalue(v->u.lvalue);
      return;
    default:
      return;
  }
}

void copy_value_into(svalue* to, const svalue* from) {
  *to = *from;
  if (!count_copy(to, from)) out_of_memory_error();
}

void store_value(svalue* dest, const svalue* from) {
  svalue* target = follow_lvalues(dest);
  if (is_special_target(target->type)) {
    store_into_special_target(target, from);
    return;
  }
  // Copy before releasing the old value: the new value may be reachable
  // only through the old one (an element of the array being replaced), or
  // be the very same svalue.
  svalue copy = *from;
  bool copied = count_copy(&copy, from);
  if (holds_counted_payload(target->type)) release_value(target);
  *target = copy;
  if (!copied) out_of_memory_error();
}

void move_value_into(svalue* to, svalue* from) {
  if (!move_fields(to, from)) out_of_memory_error();
}

void move_value(svalue* dest, svalue* from) {
  svalue* target = follow_lvalues(dest);
  if (is_special_target(target->type)) {
    move_into_special_target(target, from);
    return;
  }
  svalue moved;
  bool converted = move_fields(&moved, from);
  if (holds_counted_payload(target->type)) release_value(target);
  *target = moved;
  if (!converted) out_of_memory_error();
}

size_t string_value_length(const svalue* v) {
  // A symbol's name is a shared string; its secondary field counts quotes.
  if (v->type == T_SYMBOL) return shared_string_length(v->u.string);
  switch (v->x) {
    case STRING_MALLOCED:
      return malloced_string_length(v->u.string);
    case STRING_SHARED:
      return shared_string_length(v->u.string);
    default:
      return std::strlen(v->u.string);
  }
}

void read_variable_into(svalue* to, svalue* variable) {
  svalue* v = follow_lvalues(variable);
  switch (v->type) {
    case T_OBJECT:
      if (is_destructed(v->u.ob)) {
        // The place forgets the destructed object at its first read.
        free_object(v->u.ob);
        put_number(v, 0);
        put_number(to, 0);
        return;
      }
      break;
    case T_STRING:
      if (v->x == STRING_BORROWED) {
        char* shared = share_string(v->u.string);
        if (!shared) {
          // A string must stay on the stack: the substitute stands in.
          increment_shared_string(substitute_string);
          set_string(to, substitute_string, STRING_SHARED);
          out_of_memory_error();
        }
        set_string(to, shared, STRING_SHARED);
        return;
      }
      break;
    default:
      if (is_special_target(v->type)) {
        read_special_target(to, v);
        return;
      }
      break;
  }
  copy_value_into(to, v);
}
