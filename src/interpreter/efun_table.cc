// How every efun is entered: the argument checks driven by the instruction
// table ("Bad argument %d to %s()\n"), the references that must not reach an
// efun that keeps its arguments, and the table of efun bodies. The bodies of
// the interpreter's own efuns and of the array and mapping efuns are wired
// in here; the subsystems that own the others install theirs with
// register_efun, and until then a call raises an error naming the efun.
// Also the callback entry point through which the value efuns call Vesk code.
#include <cstring>
#include <string_view>

#include "compiler/instructions.h"
#include "interpreter/calls.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/frames.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "values/alist.h"
#include "values/array.h"
#include "values/array_efuns.h"
#include "values/callback.h"
#include "values/mapping.h"
#include "values/mapping_efuns.h"
#include "world/object.h"

namespace {

efun_function efun_bodies[INSTRUCTION_COUNT] = {};
// Efuns whose bodies check their argument types themselves.
bool efun_checks_own_types[INSTRUCTION_COUNT] = {};

inline svalue* first_arg(svalue* sp, int num_args) { return sp - num_args + 1; }

inline std::string_view text_of(const svalue* v) { return std::string_view(v->u.string, string_value_length(v)); }

// Replaces the arguments by a result (moved in), or by nothing (nullptr).
svalue* put_result(svalue* sp, int num_args, svalue* result) {
  svalue* args = first_arg(sp, num_args);
  svalue r;
  if (result) r = *result;
  for (svalue* v = sp; v >= args; v--) release_value(v);
  if (!result) {
    stack_top = args - 1;
    return stack_top;
  }
  *args = r;
  stack_top = args;
  return args;
}

svalue* number_result(svalue* sp, int num_args, int32_t n) {
  svalue v = number_value(n);
  return put_result(sp, num_args, &v);
}

svalue* array_result(svalue* sp, int num_args, array* a) {
  svalue v;
  v.type = T_ARRAY;
  v.x = 0;
  v.u.pointer = nullptr;
  v.u.vec = a;
  return put_result(sp, num_args, &v);
}

svalue* mapping_result(svalue* sp, int num_args, mapping* m) {
  if (!m) raise_runtime_error("Out of memory\n");
  svalue v;
  v.type = T_MAPPING;
  v.x = 0;
  v.u.pointer = nullptr;
  v.u.map = m;
  return put_result(sp, num_args, &v);
}

// A result computed into raw storage by the body; it is held in a slot of
// its own until the arguments are gone.
struct raw_result {
  svalue value;
  raw_result() { put_number(&value, 0); }
  ~raw_result() { release_value(&value); }
  svalue* finish(svalue* sp, int num_args) {
    svalue* top = put_result(sp, num_args, &value);
    put_number(&value, 0);
    return top;
  }
};

// --- The interpreter's own efuns ------------------------------------------------------

svalue* f_get_eval_cost(svalue* sp, int num_args) { return number_result(sp, num_args, remaining_eval_cost()); }

svalue* f_break_point(svalue* sp, int num_args) {
  check_stack_consistency(sp);
  return put_result(sp, num_args, nullptr);
}

svalue* f_throw(svalue* sp, int) {
  stack_top = sp;
  throw_value(sp);
}

svalue* f_raise_error(svalue* sp, int) {
  if (sp->type != T_STRING) raise_bad_argument(1, I_RAISE_ERROR);
  // The text is the message itself, not a format.
  raise_error_message(sp->u.string);
}

svalue* f_negate(svalue* sp, int) { return op_negate(sp); }

svalue* f_extract(svalue* sp, int) { return op_extract3(sp); }

// --- Array efuns -----------------------------------------------------------------------

svalue* f_allocate(svalue* sp, int n) { return array_result(sp, n, efun_allocate(sp->u.number)); }

svalue* f_sizeof(svalue* sp, int n) {
  if (sp->type == T_ARRAY) return number_result(sp, n, efun_sizeof_array(sp->u.vec));
  return number_result(sp, n, efun_m_sizeof(sp->u.map));
}

svalue* f_explode(svalue* sp, int n) { return array_result(sp, n, efun_explode(text_of(sp - 1), text_of(sp))); }

svalue* f_implode(svalue* sp, int n) {
  raw_result r;
  efun_implode(sp[-1].u.vec, text_of(sp), &r.value);
  return r.finish(sp, n);
}

svalue* f_member_array(svalue* sp, int n) { return number_result(sp, n, efun_member_array(sp - 1, sp)); }

svalue* f_member(svalue* sp, int n) {
  svalue* container = sp - 1;
  int32_t found;
  if (container->type == T_MAPPING)
    found = efun_member_mapping(container->u.map, sp);
  else if (container->type == T_ARRAY)
    found = member_array_in_array(sp, container->u.vec, "member");
  else
    found = member_array_in_string(sp, text_of(container), "member", 2);
  return number_result(sp, n, found);
}

// filter_array, map_array: (arr, fun, [ob], extra...).
svalue* array_callback_efun(svalue* sp, int n, const char* name, array* (*body)(array*, callback*)) {
  svalue* args = first_arg(sp, n);
  efun_callback cb;
  build_efun_callback(&cb, args + 1, n - 1, name, 2, true);
  return array_result(sp, n, body(args[0].u.vec, &cb.cb));
}

svalue* f_filter_array(svalue* sp, int n) { return array_callback_efun(sp, n, "filter_array", efun_filter_array); }
svalue* f_map_array(svalue* sp, int n) { return array_callback_efun(sp, n, "map_array", efun_map_array); }
svalue* f_sort_array(svalue* sp, int n) {
  svalue* args = first_arg(sp, n);
  if (args[1].type != T_CLOSURE) return array_callback_efun(sp, n, "sort_array", efun_sort_array);
  // A closure compares the two elements alone: the object argument (given
  // or the default this_object()) is not passed on to it.
  efun_callback cb;
  build_efun_callback(&cb, args + 1, 1, "sort_array", 2, true);
  return array_result(sp, n, efun_sort_array(args[0].u.vec, &cb.cb));
}

svalue* objects_callback_efun(svalue* sp, int n, const char* name, array* (*body)(array*, callback*)) {
  svalue* args = first_arg(sp, n);
  efun_callback cb;
  build_efun_callback(&cb, args + 1, n - 1, name, 2, false);
  return array_result(sp, n, body(args[0].u.vec, &cb.cb));
}

svalue* f_filter_objects(svalue* sp, int n) {
  return objects_callback_efun(sp, n, "filter_objects", efun_filter_objects);
}
svalue* f_map_objects(svalue* sp, int n) { return objects_callback_efun(sp, n, "map_objects", efun_map_objects); }

svalue* f_unique_array(svalue* sp, int n) {
  return array_result(sp, n, efun_unique_array(sp[-2].u.vec, sp - 1, sp));
}

svalue* f_to_array(svalue* sp, int n) {
  raw_result r;
  efun_to_array(sp, &r.value);
  return r.finish(sp, n);
}

svalue* f_all_inventory(svalue* sp, int n) { return array_result(sp, n, efun_all_inventory(sp->u.ob)); }
svalue* f_deep_inventory(svalue* sp, int n) { return array_result(sp, n, efun_deep_inventory(sp->u.ob)); }

svalue* f_order_alist(svalue* sp, int n) { return array_result(sp, n, efun_order_alist(first_arg(sp, n), n)); }

svalue* f_assoc(svalue* sp, int n) {
  raw_result r;
  efun_assoc(first_arg(sp, n), n, &r.value);
  return r.finish(sp, n);
}

svalue* f_insert_alist(svalue* sp, int n) {
  raw_result r;
  efun_insert_alist(first_arg(sp, n), n, &r.value);
  return r.finish(sp, n);
}

svalue* f_intersect_alist(svalue* sp, int n) {
  return array_result(sp, n, efun_intersect_alist(sp[-1].u.vec, sp->u.vec));
}

// --- Mapping efuns -------------------------------------------------------------------------

svalue* f_allocate_mapping(svalue* sp, int n) { return mapping_result(sp, n, efun_allocate_mapping(sp - 1, sp)); }
svalue* f_mkmapping(svalue* sp, int n) { return mapping_result(sp, n, efun_mkmapping(first_arg(sp, n), n)); }
svalue* f_m_indices(svalue* sp, int n) { return array_result(sp, n, efun_m_indices(sp->u.map)); }
svalue* f_m_values(svalue* sp, int n) { return array_result(sp, n, efun_m_values(sp->u.map)); }
svalue* f_m_delete(svalue* sp, int n) { return mapping_result(sp, n, efun_m_delete(sp[-1].u.map, sp)); }
svalue* f_copy_mapping(svalue* sp, int n) { return mapping_result(sp, n, efun_copy_mapping(sp->u.map)); }

svalue* f_mapping_contains(svalue* sp, int n) {
  return number_result(sp, n, efun_mapping_contains(first_arg(sp, n), n));
}

svalue* f_walk_mapping(svalue* sp, int n) {
  efun_walk_mapping(first_arg(sp, n), n);
  return put_result(sp, n, nullptr);
}

svalue* f_filter_mapping(svalue* sp, int n) {
  return mapping_result(sp, n, efun_filter_mapping(first_arg(sp, n), n));
}
svalue* f_map_mapping(svalue* sp, int n) { return mapping_result(sp, n, efun_map_mapping(first_arg(sp, n), n)); }

// --- The table --------------------------------------------------------------------------

// Efuns that pass their extra arguments on to code they call before they
// return; a reference among those extra arguments stays a reference.
bool passes_references_on(int code) {
  switch (code) {
    case I_CALL_OTHER:
    case I_CALL_RESOLVED:
    case I_FUNCALL:
    case I_APPLY:
    case I_FILTER_ARRAY:
    case I_MAP_ARRAY:
    case I_FILTER_MAPPING:
    case I_MAP_MAPPING:
    case I_WALK_MAPPING:
    case I_FILTER_OBJECTS:
    case I_MAP_OBJECTS:
    case I_MAPPING_CONTAINS:
    case I_SSCANF:
    case I_PARSE_COMMAND:
    case I_INPUT_TO:  // refuses references among its extra arguments itself
      return true;
    default:
      return false;
  }
}

// Whether a value of this tag fits one of the compile-time types of a group.
bool group_accepts(const uint16_t* group, const svalue* v) {
  for (; *group; group++) {
    uint16_t t = *group;
    if (t & TYPE_REF_BIT) {
      if (v->type == T_LVALUE) return true;
      continue;
    }
    if (t & TYPE_ARRAY_BIT) {
      if (v->type == T_ARRAY) return true;
      continue;
    }
    switch (t) {
      case TYPE_MIXED:
      case TYPE_UNKNOWN:
        if (v->type != T_LVALUE) return true;
        break;
      case TYPE_NUMBER:
        if (v->type == T_NUMBER) return true;
        break;
      case TYPE_STRING:
        if (v->type == T_STRING) return true;
        break;
      case TYPE_OBJECT:
        if (v->type == T_OBJECT) return true;
        break;
      case TYPE_MAPPING:
        if (v->type == T_MAPPING) return true;
        break;
      case TYPE_FLOAT:
        if (v->type == T_FLOAT) return true;
        break;
      case TYPE_CLOSURE:
        if (v->type == T_CLOSURE) return true;
        break;
      case TYPE_SYMBOL:
        if (v->type == T_SYMBOL) return true;
        break;
      case TYPE_QUOTED_ARRAY:
        if (v->type == T_QUOTED_ARRAY) return true;
        break;
      default:
        break;
    }
  }
  return false;
}

bool group_takes_references(const uint16_t* group) {
  for (; *group; group++)
    if (*group & TYPE_REF_BIT) return true;
  return false;
}

struct efun_wiring {
  int code;
  efun_function body;
};

const efun_wiring built_in_efuns[] = {
    {I_THIS_OBJECT, f_this_object},
    {I_PREVIOUS_OBJECT, f_previous_object},
    {I_SET_THIS_OBJECT, f_set_this_object},
    {I_CALL_OTHER, f_call_other},
    {I_CALL_RESOLVED, f_call_resolved},
    {I_FUNCTION_EXISTS, f_function_exists},
    {I_SHADOW, f_shadow},
    {I_UNSHADOW, f_unshadow},
    {I_REPLACE_PROGRAM, f_replace_program},
    {I_EXTERN_CALL, f_extern_call},
    {I_CALLER_STACK_DEPTH, f_caller_stack_depth},
    {I_TRACE, f_trace},
    {I_TRACEPREFIX, f_traceprefix},
    {I_GET_EVAL_COST, f_get_eval_cost},
    {I_BREAK_POINT, f_break_point},
    {I_THROW, f_throw},
    {I_RAISE_ERROR, f_raise_error},
    {I_NEGATE, f_negate},
    {I_EXTRACT, f_extract},
    {I_ALLOCATE, f_allocate},
    {I_SIZEOF, f_sizeof},
    {I_EXPLODE, f_explode},
    {I_IMPLODE, f_implode},
    {I_MEMBER_ARRAY, f_member_array},
    {I_MEMBER, f_member},
    {I_FILTER_ARRAY, f_filter_array},
    {I_MAP_ARRAY, f_map_array},
    {I_SORT_ARRAY, f_sort_array},
    {I_UNIQUE_ARRAY, f_unique_array},
    {I_FILTER_OBJECTS, f_filter_objects},
    {I_MAP_OBJECTS, f_map_objects},
    {I_TO_ARRAY, f_to_array},
    {I_ALL_INVENTORY, f_all_inventory},
    {I_DEEP_INVENTORY, f_deep_inventory},
    {I_ORDER_ALIST, f_order_alist},
    {I_ASSOC, f_assoc},
    {I_INSERT_ALIST, f_insert_alist},
    {I_INTERSECT_ALIST, f_intersect_alist},
    {I_ALLOCATE_MAPPING, f_allocate_mapping},
    {I_MKMAPPING, f_mkmapping},
    {I_M_INDICES, f_m_indices},
    {I_M_VALUES, f_m_values},
    {I_M_DELETE, f_m_delete},
    {I_COPY_MAPPING, f_copy_mapping},
    {I_MAPPING_CONTAINS, f_mapping_contains},
    {I_WALK_MAPPING, f_walk_mapping},
    {I_FILTER_MAPPING, f_filter_mapping},
    {I_MAP_MAPPING, f_map_mapping},
};

// Calls Vesk code for the value efuns: a closure through the closure
// machinery, a function name by apply in the callback's object.
bool interpreter_call_callback(callback* cb, const svalue* args, int num_args, svalue* result) {
  put_number(result, 0);
  int n = num_args + cb->num_extra;
  // The arguments are pushed together: check the room for all of them.
  if (stack_top + n >= value_stack_last_slot()) raise_runtime_error("stack overflow\n");
  svalue* base = stack_top;
  for (int i = 0; i < num_args; i++) push_value(&args[i]);
  // A reference among the extra arguments may head a protected lvalue
  // record, which has one owner: the efun's own argument. Each call gets a
  // reference to that argument instead of a copy, which the called code
  // releases without freeing the record, so the record outlives every call.
  for (int i = 0; i < cb->num_extra; i++) {
    if (cb->extra[i].type == T_LVALUE) {
      svalue link;
      link.type = T_LVALUE;
      link.x = 0;
      link.u.lvalue = &cb->extra[i];
      *++stack_top = link;
    } else {
      push_value(&cb->extra[i]);
    }
  }
  // The values pushed here may refer into what the calling efun holds (the
  // value slots of a pinned mapping, the efun's own arguments). When an
  // error leaves the call they are released at once, while those holders
  // still stand, and not later by the catch that takes the error.
  try {
    if (cb->function.type == T_CLOSURE) {
      if (!call_hooks.call_closure) raise_runtime_error("Closures are not available\n");
      call_hooks.call_closure(&cb->function, n);
    } else {
      object* ob = cb->ob ? cb->ob : current_object;
      if (cb->function.type != T_STRING || !ob || is_destructed(ob) ||
          !apply_low(cb->function.u.string, ob, n)) {
        pop_values_to(base);
        return false;
      }
    }
  } catch (const runtime_error_unwind&) {
    pop_values_to(base);
    throw;
  }
  *result = *stack_top;
  stack_top--;
  return true;
}

struct efun_table_setup {
  efun_table_setup() {
    for (const efun_wiring& w : built_in_efuns) efun_bodies[w.code] = w.body;
    // to_array also takes symbols, quoted arrays and arrays that reach it
    // as mixed values; its body checks the type itself.
    efun_checks_own_types[I_TO_ARRAY] = true;
    call_callback = interpreter_call_callback;
    interpreter_protector_slot = &lvalue_protector;
  }
};
efun_table_setup efun_table_setup_instance;

}  // namespace

void register_efun(int code, efun_function body) {
  if (code >= 0 && code < INSTRUCTION_COUNT) efun_bodies[code] = body;
}

void register_self_checking_efun(int code, efun_function body) {
  if (code < 0 || code >= INSTRUCTION_COUNT) return;
  efun_bodies[code] = body;
  efun_checks_own_types[code] = true;
}

svalue* call_efun(int code, svalue* sp, int num_args) {
  const instruction_descriptor& d = instrs[code];
  svalue* args = first_arg(sp, num_args);
  // sscanf and parse_command carry their count in the code; the table
  // gives counts for efuns only.
  if (is_efun(code) && (num_args < d.least_args || (d.most_args >= 0 && num_args > d.most_args)))
    raise_runtime_error("Wrong number of arguments to %s()\n", d.name ? d.name : "?");
  // Check the arguments against the table; references that the efun does
  // not take are replaced by the values they refer to.
  const uint16_t* group =
      d.name && is_efun(code) && !efun_checks_own_types[code] ? efun_arg_types + d.arg_types_at : nullptr;
  bool keep_extra_references = passes_references_on(code);
  for (int i = 0; i < num_args; i++) {
    svalue* v = &args[i];
    if (group && *group == 0) group = nullptr;  // "...": the efun checks the rest
    if (group) {
      if (v->type == T_LVALUE && !group_takes_references(group)) dereference_value(v);
      if (!group_accepts(group, v)) raise_bad_argument(i + 1, code);
      while (*group) group++;
      group++;
    } else if (v->type == T_LVALUE && !keep_extra_references) {
      dereference_value(v);
    }
  }
  efun_function body = efun_bodies[code];
  // The owning subsystem installs the body once it is built.
  if (!body) raise_runtime_error("Efun %s() is not available\n", d.name ? d.name : "?");
  stack_top = sp;
  return body(sp, num_args);
}
