// The control stack and the stack-wide operations: pushing and popping
// frames under the recursion limit, resetting both stacks after an error,
// forgetting a destructed object on the value stack, and the consistency
// check of break_point().
#include "interpreter/frames.h"

#include "compiler/program.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "world/object.h"

namespace {

// One spare frame below the first, so "empty" is a valid pointer.
control_frame control_stack_storage[CONTROL_STACK_SIZE + 1];

}  // namespace

control_frame* const control_stack = control_stack_storage + 1;
control_frame* frame_top = control_stack_storage;

void raise_too_deep_recursion() { raise_runtime_error("Too deep recursion.\n"); }

void pop_control_frame() {
  control_frame* f = frame_top;
  running_program = f->saved_program;
  running_strings = running_program ? running_program->string_table : nullptr;
  function_offset = f->function_offset;
  variable_offset = f->variable_offset;
  running_variables = f->running_variables;
  break_top = f->break_top;
  frame_top--;
}

void reset_interpreter(bool first) {
  frame_top = control_stack - 1;
  trace_recursion_guard = -1;
  if (first) {
    stack_top = value_stack_empty();
    trace_depth = 0;
  } else {
    pop_values_to(value_stack_empty());
  }
}

void forget_object_on_stack(object* ob) {
  for (svalue* v = value_stack; v <= stack_top; v++) {
    if (v->type == T_OBJECT && v->u.ob == ob) {
      free_object(ob);
      put_number(v, 0);
    }
  }
}

void check_stack_consistency(svalue* sp) {
  // World code can reach this through break_point(), so a mismatch is an
  // ordinary runtime error rather than the end of the driver.
  if (control_stack_empty() || sp - args_base != frame_top->frame_slots - 1)
    raise_runtime_error("Bad stack pointer.\n");
}
