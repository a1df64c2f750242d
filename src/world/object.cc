// Object records: allocation, reference counting and the final release,
// the object lists and statistics, and the small helpers through which the
// object layer reaches the master and the current user.
#include "world/object.h"

#include <cstdio>
#include <cstring>

#include "compiler/program.h"
#include "driver/debug_log.h"
#include "driver/settings.h"
#include "interpreter/errors.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "world/object_table.h"

// Creates and frees object records and keeps the running totals on them. A record starts with one
// reference, other code adds more, and the free_object call that drops the last one takes the
// record apart and lowers the totals again. The helpers at the end look for a handler in
// object_hooks, the two for the master then in error_hooks, and otherwise settle for a null answer
// or standard output.
object* obj_list = nullptr;
object* destructed_list = nullptr;
int32_t object_count = 0;
int64_t object_bytes = 0;
object_hooks_table object_hooks;

object* allocate_object(int var_count) {
  size_t bytes = sizeof(object) + sizeof(svalue) * size_t(var_count);
  auto* ob = static_cast<object*>(allocate_block(bytes));
  if (!ob) raise_runtime_error("Out of memory\n");
  std::memset(static_cast<void*>(ob), 0, bytes);
  ob->ref = 1;
  ob->swap_num = -1;
  ob->managed = 1;
  for (int i = 0; i < var_count; i++) put_number(&ob->variables[i], 0);
  object_count++;
  object_bytes += object_record_bytes(var_count);
  return ob;
}

void free_object(object* ob) {
  if (--ob->ref > 0) return;
  if (!ob->managed) {
    free_block(ob->name);
    free_block(ob);
    return;
  }
  if (ob->interactive) fatal_error("Tried to free an interactive object.\n");
  if (ob->swap_num != -1 && object_hooks.free_swap_place) object_hooks.free_swap_place(ob);
  if (ob->prog) {
    // The charge is worked out from the program's var_count, so this must come before free_prog
    // may release the program. With 3 variables it gives back 92 + 24 = 116 bytes.
    object_bytes -= object_record_bytes(ob->prog->var_count);
    free_prog(ob->prog, true);
    ob->prog = nullptr;
  }
  if (ob->name) {
    if (debug_level > 1) write_debug_log("Free object %s\n", ob->name);
    // A table entry left behind would point at freed memory.
    if (name_table_holds(ob)) fatal_error("Freeing object %s but name still in name table", ob->name);
    free_block(ob->name);
  }
  object_count--;
  free_block(ob);
}

object* current_master() {
  if (object_hooks.master_object) return object_hooks.master_object();
  if (error_hooks.master_object) return error_hooks.master_object();
  return nullptr;
}

svalue* master_apply(const char* name, int num_args) {
  if (object_hooks.apply_master) return object_hooks.apply_master(name, num_args);
  if (error_hooks.apply_master) return error_hooks.apply_master(name, num_args);
  // With nobody to answer, the arguments are still consumed, so a caller leaves the stack alone in
  // either case.
  pop_values(num_args);
  return nullptr;
}

void tell_current_user(const char* text) {
  if (object_hooks.tell_user) {
    object_hooks.tell_user(text);
    return;
  }
  std::fputs(text, stdout);
}
