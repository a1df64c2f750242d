// Call outs: delayed function calls, kept in one list ordered by due time
// with each record's delay stored relative to the record before it (delta
// encoding), so a tick only adjusts the head and runs what is due. Each
// creator's call outs share one evaluation budget per second.
#pragma once

#include <cstddef>
#include <cstdint>

#include "values/svalue.h"

struct array;
struct object;
struct wiz_entry;

struct call_out {
  // Seconds between the previous record's due time and this one's; the
  // head's delta counts from the last advance of the list.
  int32_t delta;
  // A shared function name (T_STRING, STRING_SHARED) together with `ob`,
  // or a closure (T_CLOSURE) with `ob` null.
  svalue function;
  object* ob;  // counted
  uint8_t target_is_closure;  // the function part is a closure
  // With argument_count > 1 the arguments are in argument_block (an
  // ordinary block of that many values); otherwise `argument` is the one
  // argument, or the number 0 when there was none.
  int32_t argument_count;
  svalue argument;
  svalue* argument_block;
  call_out* next;          // in the list, or in the free list
  object* command_giver;   // at creation (counted), or null
};

// The list, and the driver_time it was last advanced to (0: never).
extern call_out* call_out_list;
extern int64_t call_out_last_advance;
// Records ever allocated (20 at a time, never given back).
extern int32_t call_outs_allocated;
// The number of bytes the status listing counts per allocated record.
constexpr int32_t call_out_status_bytes = 32;

// A new call out of current_object (for a name) or of the closure, due in
// `delay` seconds (0 or less counts as 1), called with the arguments
// (copied; a reference becomes 0). It runs before call outs already due in
// the same second. `function` is a string or a closure.
void schedule_call_out(const svalue* function, int32_t delay, const svalue* args, int num_args);

// The first named call out of ob calling `name`: removes it (or only finds
// it) and returns its seconds left; -1 when there is none. Closure call
// outs never match.
int32_t remove_call_out(object* ob, const char* name);
int32_t find_call_out(object* ob, const char* name);

// Advances the list to driver_time and runs every due call out (called by
// the heart beat tick). Errors are caught per call out and logged as
// "Error in call out.\n"; the loop goes on with the next due record.
void run_call_outs();

// Unlinks and frees every call out whose object (or closure's object) is
// destructed (the garbage collector calls it).
void remove_stale_call_outs();

// call_out_info's array: one element per call out whose object is not
// destructed (closures always count), in list order, each
// ({ object or 0, name or closure, seconds left, arguments... }).
array* collect_call_out_info();

// The call out lines of the status listing; returns the byte figure that
// goes into the status total.
size_t call_out_status(bool verbose, void (*emit)(const char* text, void* context), void* context);

// For the garbage collector: every record of the list, in order.
void walk_call_outs(void (*fn)(call_out* co, void* context), void* context);
// The wizlist entry a call out's budget is kept in: the creator's entry of
// the object it runs in, or the shared entry of objects without one.
wiz_entry* call_out_budget_entry(const call_out* co);

// --- Efun bodies (argument types already checked) -----------------------------

// call_out(function, delay, args...): a closure of a kind that cannot be
// called this way is a bad first argument; nothing happens when
// current_object is destructed.
void efun_call_out(const svalue* function, int32_t delay, const svalue* args, int num_args);
int32_t efun_remove_call_out(const char* name);
int32_t efun_find_call_out(const char* name);
// call_out_info(): collect_call_out_info() if the master's privilege check
// allows it, else an empty array (a new reference either way).
array* efun_call_out_info();

// --- Hooks ---------------------------------------------------------------------------

struct call_out_hooks_table {
  // Calls `name` in ob (current_object is ob) with num_args arguments on the
  // stack; a missing function is ignored and the result discarded. Default:
  // the interpreter's top_level_apply.
  void (*call_function)(const char* name, object* ob, int num_args);
  // Calls the closure with num_args arguments on the stack, the result
  // discarded. Default: the arguments are dropped (no closure machinery).
  void (*call_closure)(const svalue* closure, int num_args);
  // The object a closure is bound to, or none. Default: the payload of the
  // efun, operator and simul_efun closures; none for closure records.
  object* (*closure_object)(const svalue* closure);
};
extern call_out_hooks_table call_out_hooks;
