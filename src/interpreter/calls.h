// Every transfer of control into Vesk code: calls by name from the driver
// and from call_other through the apply cache (hits and misses cached),
// internal and inherited calls, simul_efun calls, calls of a known function
// index (heart beats) and of code given by the closure machinery; shadows,
// the visibility of static functions, and the privilege check that asks
// the master before privileged efuns run.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/svalue.h"

struct object;
struct program;

// --- Calls by name --------------------------------------------------------------

// The arguments are on the stack. If ob (or the shadow that answers for it)
// defines a function `name` that may be called from current_object, it runs
// and its result replaces the arguments; the result is true. Otherwise
// nothing is called, the arguments stay and the result is false. A name
// beginning with ':' that is not found raises "Illegal function call\n".
bool apply_low(const char* name, object* ob, int num_args);

// The call_other instruction's short cut for an object target (args[0] an
// object, args[1] a string, num_args >= 2, the arguments ending at sp and the
// registers stored): does what call_other does up to running the function.
// When a function is found, its frame is pushed with EXTERN_CALL_RESUMES
// and the registers are set for it: the caller's loop runs its code and, at
// its return, puts the result in place of the arguments (true). Otherwise
// the call is complete, its result 0 on the stack (false).
bool begin_call_other(svalue* sp, int num_args);

// The result register of driver applies: it keeps the last result until the
// next driver apply replaces it.
extern svalue apply_result;

// apply_low with the TR_APPLIES trace line; the result is moved into
// apply_result (returned), or the arguments are released and nullptr
// returned when nothing was called.
svalue* driver_apply(const char* name, object* ob, int num_args);
// The same at the start of a new evaluation (trace depth 0).
svalue* top_level_apply(const char* name, object* ob, int num_args);

// Saving the result register around nested applies: push moves it onto the
// stack (the register becomes 0), pop puts the top value back.
void push_apply_result();
void pop_apply_result();

// For the garbage collector: the global protector slot of protected
// lvalues, the scratch lvalue slot and the apply result register are
// released and left as the number 0.
void clear_interpreter_value_slots();

// --- Calls by index ---------------------------------------------------------------

// Runs function `index` of current_object's program prog with no arguments
// and releases the result (heart beats).
void call_function_by_index(program* prog, int index);

// Resolves function `index` of current_object's program, adjusts the
// arguments on the stack (num_args of them) and enters it: the registers are
// set for the callee. The caller has pushed the frame.
void enter_function_by_index(int index, int num_args);

// The offset in current_object's variables of the variables seen by the
// function that call_explicit_inherited reaches through inherit entry
// `inherit`, function `index`, of the running program (whose variables
// start at running_offset). The var_bases of the entries passed add up,
// except that an entry holding its program virtually leads to the one
// shared copy of that program's variables: the object's own entry for it.
int32_t explicit_inherited_variable_offset(const program* running, int32_t running_offset, int inherit,
                                           int index);

// The entry of the closure machinery: calls the code at function_start
// (its arg_count byte) as a function of ob's program `prog` with the given
// offsets, as an external call from current_object. The num_args arguments
// are on the stack; the result replaces them.
void call_code_externally(object* ob, program* prog, const uint8_t* function_start, int32_t function_offset,
                          int32_t variable_offset, int num_args);

// --- Function entry and return (shared with run_bytecode) ----------------------------

// After the frame was pushed with frame_slots = arguments passed: drops
// surplus arguments, pushes zeros for missing ones and the locals, checks the
// stack, counts the trace depth, writes the call trace and sets args_base
// and break_top. Returns the new stack top.
svalue* setup_function_frame(const uint8_t* function_start, svalue* sp);

// --- Object lookups -----------------------------------------------------------------

// The function that defines `name` as ob (or current_object for static
// functions) sees it, resolved to its program; nullptr when none does.
// Used by function_exists, object loading and swapping.
program* defining_program(const char* name, object* ob);
// The program name without its last '.' suffix, into buf.
const char* defining_program_name(const char* name, object* ob, char* buf, size_t size);

// --- Privileges and shadows ------------------------------------------------------

// The master's answer about a privileged efun: 1 for the master and the
// simul_efun object; otherwise the number the master's "privilege_violation"
// returned (0 refuses). A missing, non-number or negative answer raises
// "privilege violation : %s\n".
int32_t privilege_violation(const char* what, const svalue* value);
int32_t privilege_violation_with_text(const char* what, object* ob, const char* text);

// Whether current_object may shadow ob (raises the shadow errors).
bool check_shadow_allowed(object* ob);

// --- The apply cache ------------------------------------------------------------------

extern int64_t apply_cache_hits;
extern int64_t apply_cache_misses;
// Forgets every entry (program serials were renumbered).
void flush_apply_cache();
// The private names of cached misses, for the garbage collector.
void walk_apply_cache_blocks(void (*fn)(void* block, void* context), void* context);

// --- Hooks filled by other subsystems --------------------------------------------
struct call_hooks_table {
  // The loaded object of that name, loading it if needed (nullptr: fails).
  object* (*find_or_load_object)(const char* name);
  // Brings a swapped-out object's program back.
  void (*load_swapped_program)(object* ob);
  // The simul_efun object, loading it when needed (nullptr: none).
  object* (*simul_efun_object)();
  // The further simul_efun files (from the second on), nullptr-terminated
  // strings, and the descriptor of simul_efun k (name, argument count with
  // 0xff meaning any number, the resolved entry). Filled by the simul_efun
  // code.
  struct simul_efun_entry* (*simul_efun)(int index);
  const char* const* (*simul_efun_files)();
  // The master object, or nullptr (privilege checks).
  object* (*master_object)();
  // The user record of an interactive object: marks it for catch_tell.
  void (*set_tell_catching)(object* ob);
  // Calls a closure with num_args arguments on the stack; the result
  // replaces them (the closure machinery's invoke_closure).
  void (*call_closure)(const svalue* closure, int num_args);
};
extern call_hooks_table call_hooks;

// One simul_efun: its descriptor and, once the simul_efun object is loaded,
// the resolved function.
struct simul_efun_entry {
  char* name;                      // shared string
  uint8_t arg_count;               // 0xff: any number
  const uint8_t* function_start;   // nullptr while not resolved
  program* prog;                   // defining program
  int32_t function_offset;
  int32_t variable_offset;
};

// The simul_efun instruction (sp is the stack top, the arguments below).
svalue* call_simul_efun(int index, int num_args, svalue* sp);

// --- Pending program replacements -------------------------------------------------
struct replace_program_record {
  object* ob;
  program* new_program;
  int32_t function_offset;
  int32_t variable_offset;
  replace_program_record* next;
};
extern replace_program_record* pending_replacements;

// --- Efun bodies (sp: stack top with the arguments below it) ------------------------
svalue* f_this_object(svalue* sp, int num_args);
svalue* f_previous_object(svalue* sp, int num_args);
svalue* f_set_this_object(svalue* sp, int num_args);
svalue* f_call_other(svalue* sp, int num_args);
svalue* f_call_resolved(svalue* sp, int num_args);
svalue* f_function_exists(svalue* sp, int num_args);
svalue* f_shadow(svalue* sp, int num_args);
svalue* f_unshadow(svalue* sp, int num_args);
svalue* f_replace_program(svalue* sp, int num_args);
svalue* f_extern_call(svalue* sp, int num_args);
svalue* f_caller_stack_depth(svalue* sp, int num_args);
