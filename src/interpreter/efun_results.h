// How efun bodies hand back their results. A body gets its arguments on the
// value stack, the last one at sp; it releases them and leaves its result
// (none for a void efun) in their place. Each helper returns the new stack
// top, which the body returns to the interpreter.
#pragma once

#include <cstdint>

#include "interpreter/value_stack.h"
#include "values/array.h"
#include "values/svalue.h"
#include "world/object.h"

namespace efun_results {

inline svalue* first_arg(svalue* sp, int num_args) { return sp - num_args + 1; }

// Releases the arguments; nothing stands in their place.
inline svalue* drop_arguments(svalue* sp, int num_args) {
  stack_top = sp;
  pop_values(num_args);
  return stack_top;
}

// Releases the arguments and moves result into the first one's slot (with
// no arguments, into the slot above sp, which must exist).
inline svalue* replace_arguments(svalue* sp, int num_args, svalue result) {
  svalue* args = first_arg(sp, num_args);
  if (num_args == 0) check_value_stack_room(sp);
  for (svalue* v = sp; v >= args; v--) release_value(v);
  *args = result;
  stack_top = args;
  return args;
}

inline svalue* number_result(svalue* sp, int num_args, int32_t n) {
  return replace_arguments(sp, num_args, number_value(n));
}

inline svalue array_value(array* a) {
  svalue v;
  v.type = T_ARRAY;
  v.x = 0;
  v.u.pointer = nullptr;
  v.u.vec = a;
  return v;
}

// An array result; the array's reference is handed over (and released if
// the stack has no room for it).
inline svalue* array_result(svalue* sp, int num_args, array* a) {
  drop_arguments(sp, num_args);
  push_handed_array(a);
  return stack_top;
}

// An object result, 0 for none or a destructed object; the object is held
// while the arguments go (one of them may be its last holder).
inline svalue* object_result(svalue* sp, int num_args, object* ob) {
  if (ob && is_destructed(ob)) ob = nullptr;
  if (ob) add_object_ref(ob);
  drop_arguments(sp, num_args);
  if (!ob) {
    push_number(0);
    return stack_top;
  }
  push_object(ob);
  free_object(ob);
  return stack_top;
}

// Holds one object reference for a scope.
struct held_object {
  object* ob;
  explicit held_object(object* o) : ob(o) { add_object_ref(ob); }
  ~held_object() { free_object(ob); }
  held_object(const held_object&) = delete;
  held_object& operator=(const held_object&) = delete;
};

}  // namespace efun_results
