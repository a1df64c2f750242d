// Calling closures: invoke_closure, the common routine behind funcall,
// apply and every efun or call out that takes a callback, and the bodies of
// funcall and apply. Efun and operator closures run a few bytes of code
// built for the call, so that every instruction is called exactly as in
// compiled code; the other kinds enter a function or lambda of the bound
// object through the interpreter's external call.
#include <cstring>

#include "compiler/bytecode.h"
#include "compiler/closure.h"
#include "compiler/instructions.h"
#include "compiler/program.h"
#include "interpreter/calls.h"
#include "interpreter/dispatch.h"
#include "interpreter/errors.h"
#include "interpreter/frames.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "values/array.h"
#include "values/shared_string.h"
#include "world/object.h"

namespace {

[[noreturn]] void destructed_bound_object() {
  raise_runtime_error("Object the closure was bound to has been destructed\n");
}

void swap_in(object* ob) {
  if ((ob->flags & O_SWAPPED) && call_hooks.load_swapped_program) call_hooks.load_swapped_program(ob);
}

// The code run for an efun or operator closure: the default argument, the
// instruction with its count byte, and the return. Eight bytes hold the
// longest sequence (escape, default, escape, instruction, count, return).
struct efun_call_code {
  uint8_t bytes[8];
  int size = 0;
  void instruction(int code) { size += write_instruction(bytes + size, code); }
  void byte(int b) { bytes[size++] = uint8_t(b); }
};

void call_efun_closure(const svalue* closure, int num_args) {
  uint16_t kind = closure_kind_bits(closure);
  object* ob = closure->u.ob;
  bool is_efun_kind = kind >= CLOSURE_EFUN_BASE;
  int code = is_efun_kind ? kind - CLOSURE_EFUN_BASE : kind - CLOSURE_OPERATOR_BASE;
  if (code < 0 || code >= INSTRUCTION_COUNT || !instrs[code].name) raise_runtime_error("Uncallable closure\n");
  if (is_destructed(ob)) destructed_bound_object();
  const instruction_descriptor& d = instrs[code];
  if (!is_efun_kind && d.least_args == 0 && d.most_args == 0) raise_runtime_error("Uncallable closure\n");
  efun_call_code c;
  if (code == I_EXTRACT && num_args == 2) {
    c.instruction(I_EXTRACT2);
  } else if (code == I_EXTRACT && num_args == 1) {
    c.instruction(I_EXTRACT1);
  } else if (code == I_PREVIOUS_OBJECT && num_args == 0) {
    c.instruction(I_PREVIOUS_OBJECT0);
  } else {
    int args = num_args;
    if (args < d.least_args) {
      if (d.default_instr > 0 && args == d.least_args - 1) {
        c.instruction(d.default_instr);
        const instruction_descriptor& dd = instrs[d.default_instr];
        if (is_efun(d.default_instr) && dd.least_args != dd.most_args) c.byte(0);
        args++;
      } else {
        raise_runtime_error("Too few arguments to %s\n", d.name);
      }
    } else if ((d.most_args >= 0 && args > d.most_args) || args > 255) {
      // The count byte holds at most 255.
      raise_runtime_error("Too many arguments to %s\n", d.name);
    }
    c.instruction(emitted_instruction(code));
    if (d.least_args != d.most_args) c.byte(args);
  }
  c.instruction(d.result_type == TYPE_VOID ? I_RETURN0 : I_RETURN);
  svalue* sp = stack_top;
  control_frame* f = push_control_frame();
  f->frame_slots = num_args;
  args_base = sp - num_args + 1;
  break_top = sp + 1;
  trace_depth++;
  caller_object = current_object;
  current_object = ob;
  run_bytecode(c.bytes, sp);
}

void call_simul_efun_closure(const svalue* closure, int num_args) {
  int index = closure_kind_bits(closure) - CLOSURE_SIMUL_EFUN_BASE;
  object* ob = closure->u.ob;
  if (is_destructed(ob)) destructed_bound_object();
  object* simul = call_hooks.simul_efun_object ? call_hooks.simul_efun_object() : nullptr;
  if (!simul) raise_runtime_error("Couldn't load simul_efun object\n");
  // A frame of its own, entered from native code, makes the bound object
  // the caller of the simul_efun; an error unwinding through it restores
  // the current object from it.
  control_frame* f = push_control_frame();
  f->frame_slots = num_args;
  f->extern_call = EXTERN_CALL;
  caller_object = current_object;
  current_object = ob;
  call_simul_efun(index, num_args, stack_top);
  current_object = f->saved_object;
  caller_object = f->saved_caller;
  pop_control_frame();
}

void call_function_closure(lambda* l, int num_args) {
  object* ob = l->ob;
  if (!ob || is_destructed(ob)) destructed_bound_object();
  swap_in(ob);
  if (l->index < 0 || l->index >= ob->prog->func_count) raise_runtime_error("Uncallable closure\n");
  resolved_function r = resolve_function(ob->prog, l->index);
  call_code_externally(ob, const_cast<program*>(r.prog), resolved_start(r), r.function_offset, r.variable_offset,
                       num_args);
}

void read_variable_closure(lambda* l, int num_args) {
  if (num_args > 0) raise_runtime_error("Argument to variable\n");
  object* ob = l->ob;
  if (!ob || is_destructed(ob)) destructed_bound_object();
  swap_in(ob);
  if (l->index < 0 || l->index >= ob->prog->var_count) raise_runtime_error("Variable not inherited\n");
  check_value_stack_room(stack_top);
  svalue* slot = stack_top + 1;
  put_number(slot, 0);
  stack_top = slot;
  read_variable_into(slot, &ob->variables[l->index]);
}

void call_lambda_closure(object* ob, lambda* code, int num_args) {
  if (!ob || is_destructed(ob)) destructed_bound_object();
  swap_in(ob);
  call_code_externally(ob, ob->prog, code->code, 0, 0, num_args);
}

inline svalue* first_arg(svalue* sp, int num_args) { return sp - num_args + 1; }

// After the closure at args[0] was called with the values above it: the
// result takes the closure's slot.
svalue* take_result_down(svalue* args) {
  svalue result = *stack_top;
  stack_top--;
  release_value(args);
  *args = result;
  stack_top = args;
  return args;
}

svalue* zero_for_destructed_caller(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  for (svalue* v = sp; v >= args; v--) release_value(v);
  put_number(args, 0);
  stack_top = args;
  return args;
}

// Holds the array that apply spreads until its elements are on the stack.
struct spread_array {
  array* a;
  ~spread_array() {
    if (a) release_array(a);
  }
};

}  // namespace

void invoke_closure(const svalue* closure, int num_args) {
  charge_eval_cost();
  if (closure->type != T_CLOSURE) raise_runtime_error("Uncallable closure\n");
  if (closure->x < 0) {
    if (is_simul_efun_closure(closure))
      call_simul_efun_closure(closure, num_args);
    else
      call_efun_closure(closure, num_args);
    return;
  }
  lambda* l = closure->u.lambda;
  switch (closure->x) {
    case CK_FUNCTION:
      call_function_closure(l, num_args);
      return;
    case CK_VARIABLE:
      read_variable_closure(l, num_args);
      return;
    case CK_BOUND_LAMBDA:
      call_lambda_closure(l->ob, l->shared, num_args);
      return;
    case CK_LAMBDA:
      call_lambda_closure(l->ob, l, num_args);
      return;
    default:
      raise_runtime_error("Uncallable closure\n");
  }
}

svalue* f_funcall(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  if (args[0].type != T_CLOSURE) {
    if (num_args > 1) raise_bad_argument(1, I_FUNCALL);
    return args;
  }
  if (current_object && is_destructed(current_object)) return zero_for_destructed_caller(sp, num_args);
  stack_top = sp;
  invoke_closure(&args[0], num_args - 1);
  return take_result_down(args);
}

svalue* f_apply(svalue* sp, int num_args) {
  svalue* args = first_arg(sp, num_args);
  if (args[0].type != T_CLOSURE) {
    if (num_args > 1) raise_bad_argument(1, I_APPLY);
    return args;
  }
  if (current_object && is_destructed(current_object)) return zero_for_destructed_caller(sp, num_args);
  int n = num_args - 1;
  if (sp->type == T_ARRAY) {
    // The last argument's elements become separate arguments.
    spread_array spread{sp->u.vec};
    uint32_t size = spread.a->size;
    put_number(sp, 0);
    sp--;
    n--;
    if (sp + size >= value_stack_last_slot()) {
      stack_top = sp;
      raise_runtime_error("stack overflow\n");
    }
    bool moved = spread.a->ref == 1;
    for (uint32_t i = 0; i < size; i++) {
      svalue* item = &spread.a->item[i];
      svalue* slot = sp + 1;
      put_number(slot, 0);
      if (moved) {
        *slot = *item;
        put_number(item, 0);
        if (slot->type == T_STRING && slot->x == STRING_BORROWED) {
          char* shared = share_string(slot->u.string);
          put_number(slot, 0);
          if (!shared) {
            stack_top = slot;
            raise_runtime_error("Out of memory\n");
          }
          slot->type = T_STRING;
          slot->x = STRING_SHARED;
          slot->u.string = shared;
        }
      } else {
        stack_top = slot;
        copy_value_into(slot, item);
      }
      sp = slot;
      n++;
    }
    stack_top = sp;
  }
  stack_top = sp;
  invoke_closure(&args[0], n);
  return take_result_down(args);
}
