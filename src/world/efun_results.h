// How the efun bodies of movement, messages and actions hand back their
// results: the arguments end at sp, the body drops them and pushes its
// result (none for a void efun); each helper returns the new stack top.
#pragma once

#include <cstdint>

#include "interpreter/value_stack.h"
#include "values/svalue.h"
#include "world/object.h"

namespace world_efuns {

inline svalue* first_arg(svalue* sp, int num_args) { return sp - num_args + 1; }

inline svalue* drop_arguments(svalue* sp, int num_args) {
  stack_top = sp;
  pop_values(num_args);
  return stack_top;
}

inline svalue* number_result(svalue* sp, int num_args, int32_t n) {
  drop_arguments(sp, num_args);
  push_number(n);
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

}  // namespace world_efuns
