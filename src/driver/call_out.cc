// The call out list. Records come from a free list, refilled 20 at a time
// from permanent memory; a record's delta is relative to the record before
// it, so inserting walks the list once and a tick touches only the head.
#include "driver/call_out.h"

#include <climits>
#include <cstdio>

#include "compiler/instructions.h"
#include "driver/backend.h"
#include "driver/clock.h"
#include "driver/debug_log.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "values/array.h"
#include "values/shared_string.h"
#include "world/object.h"
#include "world/wizlist.h"

call_out* call_out_list = nullptr;
int64_t call_out_last_advance = 0;
int32_t call_outs_allocated = 0;

namespace {

constexpr int kRecordsPerAllocation = 20;

call_out* free_call_outs = nullptr;
// The record being executed and the budget entry it runs on, for the
// recovery point of run_call_outs.
call_out* executing_call_out = nullptr;
wiz_entry* executing_entry = nullptr;

// Closure kinds in the secondary field (non-negative kinds are records).
constexpr int16_t kClosureUnresolved = 2;
constexpr int16_t kClosureUnboundLambda = 5;

int32_t clamp_to_int32(int64_t n) {
  if (n > INT32_MAX) return INT32_MAX;
  if (n < INT32_MIN) return INT32_MIN;
  return int32_t(n);
}

void default_call_function(const char* name, object* ob, int num_args) { top_level_apply(name, ob, num_args); }

void default_call_closure(const svalue*, int num_args) { pop_values(num_args); }

object* default_closure_object(const svalue* closure) { return closure->x < 0 ? closure->u.ob : nullptr; }

bool is_reference(const svalue* v) {
  switch (v->type) {
    case T_LVALUE:
    case T_CHAR_LVALUE:
    case T_STRING_RANGE_LVALUE:
    case T_ARRAY_RANGE_LVALUE:
    case T_PROTECTED_CHAR_LVALUE:
    case T_PROTECTED_STRING_RANGE_LVALUE:
    case T_PROTECTED_ARRAY_RANGE_LVALUE:
    case T_PROTECTED_LVALUE:
      return true;
    default:
      return false;
  }
}

// A copy for keeping in a record: references become 0, since what they
// point at does not live until the call out runs.
void copy_argument(svalue* to, const svalue* from) {
  if (is_reference(from))
    put_number(to, 0);
  else
    copy_value_into(to, from);
}

call_out* take_record() {
  if (!free_call_outs) {
    auto* block = static_cast<call_out*>(allocate_permanent(sizeof(call_out) * kRecordsPerAllocation));
    if (!block) raise_runtime_error("Out of memory\n");
    for (int i = 0; i < kRecordsPerAllocation; i++) {
      block[i].next = free_call_outs;
      free_call_outs = &block[i];
    }
    call_outs_allocated += kRecordsPerAllocation;
  }
  call_out* co = free_call_outs;
  free_call_outs = co->next;
  co->delta = 0;
  co->target_is_closure = 0;
  put_number(&co->function, 0);
  co->ob = nullptr;
  co->argument_count = 0;
  put_number(&co->argument, 0);
  co->argument_block = nullptr;
  co->next = nullptr;
  co->command_giver = nullptr;
  return co;
}

// Releases whatever the record still holds and puts it on the free list.
void free_record(call_out* co) {
  if (co->argument_block) {
    for (int32_t i = 0; i < co->argument_count; i++) release_value(&co->argument_block[i]);
    free_block(co->argument_block);
    co->argument_block = nullptr;
  }
  release_value(&co->argument);
  put_number(&co->argument, 0);
  release_value(&co->function);
  put_number(&co->function, 0);
  if (co->ob) free_object(co->ob);
  co->ob = nullptr;
  if (co->command_giver) free_object(co->command_giver);
  co->command_giver = nullptr;
  co->next = free_call_outs;
  free_call_outs = co;
}

// The object a call out runs in: its own object, or the closure's.
object* target_object(const call_out* co) {
  return co->target_is_closure ? call_out_hooks.closure_object(&co->function) : co->ob;
}

bool target_is_destructed(const call_out* co) {
  object* ob = target_object(co);
  return ob && is_destructed(ob);
}

// Unlinks *link; its delta moves to the record after it, so every later
// record keeps its due time.
call_out* unlink_record(call_out** link) {
  call_out* co = *link;
  *link = co->next;
  if (co->next) co->next->delta = clamp_to_int32(int64_t(co->next->delta) + co->delta);
  co->next = nullptr;
  return co;
}

// The link to the first named call out of ob calling the shared name, and
// the seconds until it is due.
call_out** find_named(object* ob, const char* name, int64_t* seconds) {
  const char* shared = lookup_shared_string(name);
  if (!shared) return nullptr;
  int64_t sum = 0;
  for (call_out** link = &call_out_list; *link; link = &(*link)->next) {
    call_out* co = *link;
    sum += co->delta;
    if (!co->target_is_closure && co->ob == ob && co->function.u.string == shared) {
      *seconds = sum;
      return link;
    }
  }
  return nullptr;
}

object* shadowed_bottom(object* ob) {
  while (ob->shadowing) ob = ob->shadowing;
  return ob;
}

void load_trace_flags_of(object* user) {
  trace_flags = 0;
  if (!user->interactive || !trace_hooks.user_trace) return;
  int32_t flags = 0;
  char* prefix = nullptr;
  if (trace_hooks.user_trace(user, &flags, &prefix)) trace_flags = flags;
}

// The command_giver a call out runs with: the one stored at creation while
// it lives, else the living object at the bottom of the target's shadow
// chain, else none.
void set_command_giver_for(const call_out* co) {
  object* giver = co->command_giver;
  if (giver && !is_destructed(giver)) {
    command_giver = giver;
    load_trace_flags_of(giver);
    return;
  }
  object* base = target_object(co);
  if (base) base = shadowed_bottom(base);
  if (base && (base->flags & O_ENABLE_COMMANDS)) {
    command_giver = base;
    load_trace_flags_of(base);
  } else {
    command_giver = nullptr;
    trace_flags = 0;
  }
}

// Moves the record's arguments onto the stack (a destructed object becomes
// 0) and returns their number.
int push_arguments(call_out* co) {
  auto push_moved = [](svalue* v) {
    check_value_stack_room(stack_top);
    if (v->type == T_OBJECT && is_destructed(v->u.ob)) {
      release_value(v);
      put_number(v, 0);
    }
    *++stack_top = *v;
    put_number(v, 0);
  };
  if (co->argument_block) {
    int n = co->argument_count;
    for (int i = 0; i < n; i++) push_moved(&co->argument_block[i]);
    free_block(co->argument_block);
    co->argument_block = nullptr;
    co->argument_count = 0;
    return n;
  }
  push_moved(&co->argument);
  return 1;
}

// Starts the evaluation cost of a call out from its creator's budget: a
// full one in a new second, else what the previous call out of that
// creator left in this second.
void start_budget(wiz_entry* entry) {
  int32_t now = driver_time_32();
  if (entry->last_call_out != now) {
    entry->last_call_out = now;
    reset_eval_cost();
  } else {
    eval_cost = entry->call_out_cost;
    charged_eval_cost = eval_cost;
  }
}

void run_one(call_out* co) {
  if (!co->target_is_closure && is_destructed(co->ob)) {
    free_record(co);
    return;
  }
  set_command_giver_for(co);
  int num_args = push_arguments(co);

  wiz_entry* entry = call_out_budget_entry(co);
  executing_entry = entry;
  start_budget(entry);
  if (co->target_is_closure) {
    call_out_hooks.call_closure(&co->function, num_args);
  } else {
    current_object = co->ob;
    call_out_hooks.call_function(co->function.u.string, co->ob, num_args);
  }
  entry->call_out_cost = eval_cost;
  executing_entry = nullptr;
  executing_call_out = nullptr;
  free_record(co);
}

void run_due_call_outs() {
  while (call_out_list && call_out_list->delta <= 0) {
    call_out* co = call_out_list;
    call_out_list = co->next;
    co->next = nullptr;
    executing_call_out = co;
    // Overdue time is carried forward, so the next record is not delayed
    // by the lateness of this one.
    if (co->delta < 0 && call_out_list) call_out_list->delta = clamp_to_int32(int64_t(call_out_list->delta) + co->delta);
    run_one(co);
  }
}

}  // namespace

call_out_hooks_table call_out_hooks = {default_call_function, default_call_closure, default_closure_object};

wiz_entry* call_out_budget_entry(const call_out* co) {
  object* ob = target_object(co);
  return ob && ob->wizlist_entry ? ob->wizlist_entry : &default_wizlist_entry;
}

void schedule_call_out(const svalue* function, int32_t delay, const svalue* args, int num_args) {
  // Everything that can fail comes before the record is taken.
  svalue* block = nullptr;
  if (num_args > 1) {
    block = static_cast<svalue*>(allocate_block(sizeof(svalue) * size_t(num_args)));
    if (!block) raise_runtime_error("Out of memory\n");
  }
  char* name = nullptr;
  if (function->type == T_STRING) {
    name = share_string(function->u.string);
    if (!name) {
      free_block(block);
      raise_runtime_error("Out of memory\n");
    }
  }
  call_out* co;
  try {
    co = take_record();
  } catch (...) {
    free_block(block);
    if (name) release_shared_string(name);
    throw;
  }

  if (name) {
    co->function = string_value(name, STRING_SHARED);
    co->ob = current_object;
    add_object_ref(current_object);
  } else {
    copy_value_into(&co->function, function);
    co->target_is_closure = 1;
  }
  if (command_giver) {
    co->command_giver = command_giver;
    add_object_ref(command_giver);
  }
  if (block) {
    for (int i = 0; i < num_args; i++) copy_argument(&block[i], &args[i]);
    co->argument_block = block;
    co->argument_count = num_args;
  } else if (num_args == 1) {
    copy_argument(&co->argument, &args[0]);
    co->argument_count = 1;
  }

  // Insert before the first record due at the same time or later: a new
  // call out due with others runs before them.
  int64_t remaining = delay <= 0 ? 1 : delay;
  call_out** link = &call_out_list;
  while (*link && (*link)->delta < remaining) {
    remaining -= (*link)->delta;
    link = &(*link)->next;
  }
  co->delta = clamp_to_int32(remaining);
  if (*link) (*link)->delta = clamp_to_int32(int64_t((*link)->delta) - co->delta);
  co->next = *link;
  *link = co;
}

int32_t remove_call_out(object* ob, const char* name) {
  int64_t seconds = 0;
  call_out** link = find_named(ob, name, &seconds);
  if (!link) return -1;
  free_record(unlink_record(link));
  return clamp_to_int32(seconds);
}

int32_t find_call_out(object* ob, const char* name) {
  int64_t seconds = 0;
  return find_named(ob, name, &seconds) ? clamp_to_int32(seconds) : -1;
}

void run_call_outs() {
  if (!call_out_list) {
    call_out_last_advance = driver_time;
    return;
  }
  if (call_out_last_advance == 0) call_out_last_advance = driver_time;
  if (backend_hooks.set_current_interactive) backend_hooks.set_current_interactive(nullptr);
  call_out_list->delta = clamp_to_int32(int64_t(call_out_list->delta) - (driver_time - call_out_last_advance));
  call_out_last_advance = driver_time;

  // The recovery point: after an error in one call out the loop goes on
  // with the next due record.
  for (;;) {
    error_context_scope scope(ERROR_CONTEXT_RECOVERY);
    try {
      run_due_call_outs();
      return;
    } catch (const runtime_error_unwind&) {
      int32_t reached = eval_cost;
      clear_interpreter_state();
      write_debug_log("Error in call out.\n");
      if (executing_entry) executing_entry->call_out_cost = reached;
      executing_entry = nullptr;
      if (executing_call_out) free_record(executing_call_out);
      executing_call_out = nullptr;
    }
  }
}

void remove_stale_call_outs() {
  call_out** link = &call_out_list;
  while (*link) {
    if (target_is_destructed(*link))
      free_record(unlink_record(link));
    else
      link = &(*link)->next;
  }
}

// Whether call_out_info lists the record: a named call out only while its
// object lives; a closure call out always, until it comes due or the stale
// ones are removed.
namespace {
bool listed_in_info(const call_out* co) { return co->target_is_closure || !is_destructed(co->ob); }
}  // namespace

array* collect_call_out_info() {
  size_t count = 0;
  for (call_out* co = call_out_list; co; co = co->next)
    if (listed_in_info(co)) count++;

  array_guard result(new_array_unlimited(count));
  if (!result.a) raise_runtime_error("Out of memory\n");
  size_t k = 0;
  int64_t seconds = 0;
  for (call_out* co = call_out_list; co && k < count; co = co->next) {
    seconds += co->delta;
    if (!listed_in_info(co)) continue;
    int32_t held = co->argument_block ? co->argument_count : 1;
    array* entry = new_array_unlimited(3 + size_t(held));
    if (!entry) raise_runtime_error("Out of memory\n");
    svalue* slot = &result.a->item[k++];
    slot->type = T_ARRAY;
    slot->x = 0;
    slot->u.vec = entry;
    if (co->target_is_closure) {
      copy_value_into(&entry->item[1], &co->function);
    } else {
      entry->item[0].type = T_OBJECT;
      entry->item[0].u.ob = co->ob;
      add_object_ref(co->ob);
      copy_value_into(&entry->item[1], &co->function);
    }
    put_number(&entry->item[2], clamp_to_int32(seconds));
    if (co->argument_block) {
      for (int32_t i = 0; i < held; i++) copy_value_into(&entry->item[3 + i], &co->argument_block[i]);
    } else {
      copy_value_into(&entry->item[3], &co->argument);
    }
  }
  array* done = result.a;
  result.a = nullptr;
  return done;
}

size_t call_out_status(bool verbose, void (*emit)(const char* text, void* context), void* context) {
  int32_t length = 0;
  for (call_out* co = call_out_list; co; co = co->next) length++;
  int64_t bytes = int64_t(call_outs_allocated) * call_out_status_bytes;
  char line[160];
  if (verbose) {
    emit("\nCall out information:\n", context);
    emit("---------------------\n", context);
    std::snprintf(line, sizeof line, "Number of allocated call outs: %8d, %8d bytes\n", call_outs_allocated,
                  int(bytes));
    emit(line, context);
    std::snprintf(line, sizeof line, "Current length: %d\n", length);
    emit(line, context);
  } else {
    std::snprintf(line, sizeof line, "call out:\t\t\t%8d %8d (current length %d)\n", call_outs_allocated, int(bytes),
                  length);
    emit(line, context);
  }
  return size_t(bytes);
}

void walk_call_outs(void (*fn)(call_out* co, void* context), void* context) {
  for (call_out* co = call_out_list; co; co = co->next) fn(co, context);
}

// --- Efun bodies -------------------------------------------------------------------

void efun_call_out(const svalue* function, int32_t delay, const svalue* args, int num_args) {
  if (function->type == T_CLOSURE) {
    int16_t kind = function->x;
    if (kind == kClosureUnresolved || kind >= kClosureUnboundLambda) raise_bad_argument(1, I_CALL_OUT);
  } else if (function->type != T_STRING) {
    raise_bad_argument(1, I_CALL_OUT);
  }
  if (!current_object || is_destructed(current_object)) return;
  schedule_call_out(function, delay, args, num_args);
}

int32_t efun_remove_call_out(const char* name) { return current_object ? remove_call_out(current_object, name) : -1; }

int32_t efun_find_call_out(const char* name) { return current_object ? find_call_out(current_object, name) : -1; }

array* efun_call_out_info() {
  if (privilege_violation("call_out_info", &const0) > 0) return collect_call_out_info();
  add_array_ref(&null_array);
  return &null_array;
}
