// The control stack: one frame per running call or catch, holding the
// caller's registers so the return can restore them. Normal evaluation
// nests at most 60 frames; while an error is being handled five more are
// allowed, so the master's error handler can still run.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct object;
struct program;

enum : uint16_t {
  EXTERN_CALL = 0x0001,            // entered from native code: return leaves run_bytecode
  EXTERN_CALL_ASSUMED = 0x0080,    // set_this_object was used during this call
  // With EXTERN_CALL: a call_other entered by the instruction loop without
  // a new run_bytecode; its return hands the result to the call_other
  // instruction and the loop continues in the caller.
  EXTERN_CALL_RESUMES = 0x0100,
};

struct control_frame {
  object* saved_object;            // caller's current_object
  object* saved_caller;            // caller's caller_object
  program* saved_program;          // caller's running_program (none outside any program)
  const uint8_t* code_pos;         // where the caller continues
  svalue* args_base;               // caller's args_base
  const uint8_t* function_start;   // callee's arg_count byte; none for catch frames
  int32_t frame_slots;             // callee's argument and local slots
  int32_t function_offset;         // caller's function_offset
  svalue* running_variables;       // caller's running_variables
  uint16_t extern_call;            // EXTERN_CALL, EXTERN_CALL_ASSUMED
  svalue* break_top;               // caller's break_top
  object* assumed_object;          // given to set_this_object (with EXTERN_CALL_ASSUMED)
  // Not part of the caller's registers: the variable offset of the
  // caller, kept so that a return restores variable_offset exactly.
  int32_t variable_offset;
};

constexpr int CONTROL_STACK_SIZE = 65;
constexpr int MAX_TRACE_DEPTH = 60;  // frames available outside error handling

// control_stack[0] is the first frame; frame_top == control_stack - 1 means
// the stack is empty (the storage has a spare slot below, so that pointer is
// valid).
extern control_frame* const control_stack;
extern control_frame* frame_top;

inline bool control_stack_empty() { return frame_top < control_stack; }
inline int control_stack_depth() { return int(frame_top - control_stack) + 1; }

// Pushes a frame, raising "Too deep recursion.\n" when the limit is
// reached (60 frames, or 65 while errors are being handled). The new frame
// is filled with the current registers; the caller adjusts the rest.
inline control_frame* push_control_frame();
// Raises "Too deep recursion.\n" (frames.cc).
[[noreturn]] void raise_too_deep_recursion();

// Restores running_program, running_strings, function_offset,
// variable_offset, running_variables and break_top from the top frame and
// pops it. current_object, caller_object, code_pos and args_base are left
// to the caller (internal and external returns treat them differently).
void pop_control_frame();

// Empties the stacks. With first set (start-up) nothing is released;
// otherwise every value on the value stack is released.
void reset_interpreter(bool first);

// Releases every T_OBJECT slot of the value stack that refers to ob and sets
// it to the number 0 (an object being destructed).
void forget_object_on_stack(object* ob);

// Raises "Bad stack pointer.\n" when the stack does not hold exactly the
// running function's argument and local slots (break_point()).
void check_stack_consistency(svalue* sp);

// --- Inline bodies ----------------------------------------------------------------

#include "interpreter/registers.h"

extern int errors_in_progress;

inline control_frame* push_control_frame() {
  // Outside error handling only the first 60 frames may be used; the last
  // five are kept for the master's error handler.
  int limit = errors_in_progress > 0 ? CONTROL_STACK_SIZE : MAX_TRACE_DEPTH;
  if (frame_top >= control_stack + limit - 1) raise_too_deep_recursion();
  control_frame* f = ++frame_top;
  f->saved_object = current_object;
  f->saved_caller = caller_object;
  f->saved_program = running_program;
  f->code_pos = code_pos;
  f->args_base = args_base;
  f->function_start = nullptr;
  f->frame_slots = 0;
  f->function_offset = function_offset;
  f->running_variables = running_variables;
  f->extern_call = 0;
  f->break_top = break_top;
  f->assumed_object = nullptr;
  f->variable_offset = variable_offset;
  return f;
}
