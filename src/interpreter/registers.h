// The interpreter's global registers: the object whose code runs, its
// caller, the running program and its offsets, the evaluation cost counter,
// the trace flags and the value a catch receives. One global set; a call
// saves the caller's registers in a control frame (frames.h) and the return
// restores them. While run_bytecode runs, the code position, stack top and
// argument base live in its locals and are written here before anything
// that may inspect them.
#pragma once

#include <cstdint>

#include "values/svalue.h"

struct object;
struct program;

extern object* current_object;  // this_object()
extern object* caller_object;   // previous_object()
extern object* command_giver;   // the user whose command runs

extern program* running_program;   // program whose code runs (may be inherited)
extern char** running_strings;     // its string table
extern int32_t function_offset;    // index in current_object's program of its function 0
extern int32_t variable_offset;    // index in current_object's variables of its variable 0
extern svalue* running_variables;  // current_object's variables + variable_offset

extern const uint8_t* code_pos;  // next byte of code (written back by run_bytecode)
extern svalue* args_base;        // first argument of the running function
extern svalue* break_top;        // slot whose payload holds the innermost break address

// The cost still allowed, negated: set to -eval_cost_limit at the start of
// each top-level evaluation, +1 per instruction; the limit is reached at 0.
// While instruction tracing is on, the counter carries TRACE_COST_SHIFT.
extern int32_t eval_cost;
extern int32_t charged_eval_cost;  // eval_cost when the cost was last charged

// The value an error or a throw hands to the innermost catch (T_INVALID
// when none is pending).
extern svalue caught_value;

// --- Trace flags -------------------------------------------------------------

enum : int32_t {
  TR_CALLS = 1,
  TR_CALL_OTHERS = 2,
  TR_RETURNS = 4,
  TR_ARGUMENTS = 8,
  TR_INSTRUCTIONS = 0x10,
  TR_HEART_BEATS = 0x20,
  TR_APPLIES = 0x40,
  TR_OBJECT_NAMES = 0x80,
};

// The global trace flags (the user_trace_flags of the user whose command
// runs) and the number of function entries since the last reset.
extern int32_t trace_flags;
extern int32_t trace_depth;

// The bias that moves every instruction onto the slow path while
// instruction tracing is on, and the window the slow path recognises as
// "shifted and still below the limit".
constexpr int32_t TRACE_COST_SHIFT = 0x7FEFF3AE;       // 2146431918
constexpr int32_t TRACE_SHIFT_WINDOW_LOW = 0x100C52;   // 1051730
constexpr int32_t TRACE_SHIFT_WINDOW_HIGH = 0x7FEFF3AD;  // 2146431917

// Adds the trace shift to eval_cost and charged_eval_cost if the counter is
// negative and instruction tracing is on (trace.cc).
void apply_trace_shift();
// Removes the shift (trace.cc).
void remove_trace_shift();

// Adds n to eval_cost without passing the limit (used by the master reload
// request): an unshifted counter that would become positive becomes 0, a
// shifted one that would leave its window becomes the window's top.
void add_eval_cost(int32_t n);
// Sets the counter to a full budget of eval_cost_limit (start of a
// top-level evaluation).
void reset_eval_cost();
// The evaluation cost still available (get_eval_cost()).
int32_t remaining_eval_cost();
// Adds the cost spent since the last charge to current_object's wizlist
// entry.
void charge_eval_cost();

// --- Tracing (trace.cc) ----------------------------------------------------------
// A trace line for flag f is written only when command_giver is a user whose
// trace flags contain f and whose prefix (if any) begins current_object's
// name, and, while a heart beat runs, only with TR_HEART_BEATS.
bool trace_test(int32_t flag);
// "Exec <instruction>" before an instruction (op: its first code byte).
void trace_instruction(int op);
// "Call direct <name>" (with the arguments under TR_ARGUMENTS).
void trace_call(const uint8_t* function_start, const svalue* args);
// The return trace: the depth goes down by one; "Return" (with the value
// under TR_ARGUMENTS) when TR_RETURNS passes the trace test.
void trace_return(const svalue* result);
// "Call other <name>".
void trace_call_other(const char* name);
// "Apply" for an apply made by the driver itself.
void trace_apply(const char* name);

// The efuns trace(level) and traceprefix(prefix).
svalue* f_trace(svalue* sp, int num_args);
svalue* f_traceprefix(svalue* sp, int num_args);

// The recursion guard of trace lines: -1 while no line is being written.
extern int32_t trace_recursion_guard;

// What the tracing needs from the user layer. Empty hooks mean no user is
// ever traced.
struct trace_hooks_table {
  // The trace flags and prefix (a shared string or nullptr) of a user
  // object's interactive record; false when the object has none.
  bool (*user_trace)(object* user, int32_t* flags, char** prefix);
  void (*set_user_trace_flags)(object* user, int32_t flags);
  // Stores a new prefix (one counted shared string, or nullptr) and returns
  // the old one with its reference.
  char* (*exchange_user_trace_prefix)(object* user, char* prefix);
  // Sends a trace line to the user (add_message).
  void (*send_to_user)(object* user, const char* text);
  // Whether a heart beat runs (heart_beat_object is set).
  bool (*heart_beat_running)();
};
extern trace_hooks_table trace_hooks;
