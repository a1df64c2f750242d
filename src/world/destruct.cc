// Destruction in two steps: destruct_object (asking the master) and
// forced_destruct flag an object and unlink it from the world at once;
// release_destructed, at the top of the next backend iteration, drops its
// connection, variables and actions. Also the pending replace_program
// requests, carried out at the same point, and the object dump.
#include <cstdio>
#include <cstring>
#include <set>

#include "compiler/program.h"
#include "driver/debug_log.h"
#include "driver/heart_beat.h"
#include "driver/settings.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/frames.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "platform/files.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "world/object.h"
#include "world/object_table.h"

namespace {

// The steps that follow touch the object's program and variables, so a swapped-out object is
// loaded first; without the hook nothing happens.
void bring_back(object* ob) {
  if ((ob->flags & O_SWAPPED) && call_hooks.load_swapped_program) call_hooks.load_swapped_program(ob);
}

// Takes ob out of whatever shadow chain it is in; its neighbours are
// linked to each other.
void unlink_shadow(object* ob) {
  // With A shadowed by B and B by C, taking out B leaves A shadowed by C and C shadowing A. At
  // either end of the chain only the neighbour that exists is touched.
  if (ob->shadowing) ob->shadowing->shadowed_by = ob->shadowed_by;
  if (ob->shadowed_by) ob->shadowed_by->shadowing = ob->shadowing;
  ob->shadowing = nullptr;
  ob->shadowed_by = nullptr;
}

void unlink_from_environment(object* ob) {
  object* env = ob->environment;
  if (!env) return;
  if (object_hooks.remove_sentences) {
    // Neither the environment nor the other objects in it can reach ob any more, so they lose the
    // actions it defined. Its own list stays until release_destructed.
    object_hooks.remove_sentences(ob, env);
    for (object* o = env->first_in_inventory; o; o = o->next_in_inventory)
      if (o != ob) object_hooks.remove_sentences(ob, o);
  }
  // An object with total_light 3 changes its environment's light by -3.
  if (ob->total_light && object_hooks.add_light) object_hooks.add_light(env, -ob->total_light);
  object** link = &env->first_in_inventory;
  while (*link && *link != ob) link = &(*link)->next_in_inventory;
  if (*link) *link = ob->next_in_inventory;
}

// Once the object is committed to go: no value on the stack holds it and
// the simul_efun object is forgotten.
void finish_destruction(object* ob) {
  forget_object_on_stack(ob);
  if (object_hooks.simul_efun_object && object_hooks.forget_simul_efun && object_hooks.simul_efun_object() == ob)
    object_hooks.forget_simul_efun();
}

// Off the heart beat list, out of its environment, the lists and the
// tables, onto the destructed list.
void unlink_object(object* ob) {
  if (ob->flags & O_HEART_BEAT) set_heart_beat(ob, 0);
  unlink_from_environment(ob);
  object** link = &obj_list;
  while (*link && *link != ob) link = &(*link)->next_all;
  // An object that is not yet destructed must be in obj_list; if the search runs off the end, the
  // driver stops.
  if (!*link) fatal_error("Failed to delete object.\n");
  *link = ob->next_all;
  name_table_remove(ob);
  if (ob->living_name) remove_living_name(ob);
  // These links are cleared only now because unlink_from_environment needs them to find the
  // neighbours and close the gap.
  ob->environment = nullptr;
  ob->next_in_inventory = nullptr;
  ob->first_in_inventory = nullptr;
  ob->flags &= ~O_ENABLE_COMMANDS;
  // next_all now chains the destructed list. No count changes here: release_destructed drops the
  // reference later.
  ob->next_all = destructed_list;
  destructed_list = ob;
  ob->flags |= O_DESTRUCTED;
  if (command_giver == ob) command_giver = nullptr;
}

}  // namespace

// A string must name a loaded object, otherwise an error is raised. Values of other types are
// ignored.
void destruct_object(const svalue* value) {
  object* ob = nullptr;
  if (value->type == T_OBJECT) {
    ob = value->u.ob;
  } else if (value->type == T_STRING) {
    ob = find_loaded_object(value->u.string);
    if (!ob) raise_runtime_error("destruct_object: Could not find %s\n", value->u.string);
  }
  if (!ob) return;
  destruct_object(ob);
}

void destruct_object(object* ob) {
  if (is_destructed(ob)) return;
  bring_back(ob);
  // Destructing the bottom of a shadow chain takes its shadows along, nearest first. Each is fully
  // unlinked before the recursive call, so that call sees a lone object: with B and C above ob,
  // the first pass links C to ob and destructs B, the second destructs C.
  if (ob->shadowed_by && !ob->shadowing) {
    while (object* above = ob->shadowed_by) {
      ob->shadowed_by = above->shadowed_by;
      if (above->shadowed_by) above->shadowed_by->shadowing = ob;
      above->shadowing = nullptr;
      above->shadowed_by = nullptr;
      destruct_object(above);
    }
  }
  unlink_shadow(ob);
  if (debug_level > 1) write_debug_log("Destruct object %s (ref %d)\n", ob->name, int(ob->ref));

  object* master = current_master();
  if (master && !is_destructed(master)) {
    // The object must survive the master's code even if the last value
    // holding it goes meanwhile.
    push_object(ob);
    svalue* answer = master_apply("prepare_destruct", 1);
    // Only the number 0 lets the destruction go on. A missing answer or a string raises an error,
    // and any other value leaves the object in place quietly.
    if (!answer) raise_runtime_error("No prepare_destruct\n");
    if (answer->type == T_STRING) raise_runtime_error("%s", answer->u.string);
    if (answer->type != T_NUMBER || answer->u.number != 0) return;
    // The master's code may have destructed ob itself; a second pass through unlink_object would
    // not find it in obj_list and would end in the fatal error.
    if (is_destructed(ob)) return;
  }
  // unlink_object merely clears first_in_inventory, so anything still inside would keep an
  // environment pointer to a destructed object.
  if (ob->first_in_inventory) raise_runtime_error("Master failed to clean inventory in prepare_destruct\n");

  finish_destruction(ob);
  if (ob->interactive) {
    object* saved = command_giver;
    // The hooks for the user's editor buffer and output run with ob as command giver; the previous
    // one comes back unless it was destructed meanwhile.
    command_giver = ob;
    if (object_hooks.user_trace_level) trace_flags |= object_hooks.user_trace_level(ob);
    if (object_hooks.save_ed_buffer) object_hooks.save_ed_buffer(ob);
    if (object_hooks.flush_all_output) object_hooks.flush_all_output();
    command_giver = (saved && !is_destructed(saved)) ? saved : nullptr;
  }
  unlink_object(ob);
}

// Unlike destruct_object this asks no master, leaves shadows alive and merely detached, and puts
// the contents out without an environment instead of raising an error.
void forced_destruct(object* ob) {
  if (is_destructed(ob)) return;
  bring_back(ob);
  unlink_shadow(ob);
  while (object* item = ob->first_in_inventory) {
    if (object_hooks.remove_sentences) object_hooks.remove_sentences(ob, item);
    ob->first_in_inventory = item->next_in_inventory;
    item->environment = nullptr;
    item->next_in_inventory = nullptr;
  }
  finish_destruction(ob);
  if (ob->interactive && object_hooks.drop_ed_buffer) object_hooks.drop_ed_buffer(ob);
  unlink_object(ob);
}

void release_destructed(object* ob) {
  if (debug_level > 1) write_debug_log("Destruct-2 object %s (ref %d)\n", ob->name, int(ob->ref));
  if (ob->interactive && object_hooks.remove_interactive) object_hooks.remove_interactive(ob);
  if (ob->prog) {
    for (int i = 0; i < ob->prog->var_count; i++) {
      release_value(&ob->variables[i]);
      // Other references may keep the object alive after this, so each slot must hold a valid
      // value instead of a released one.
      put_number(&ob->variables[i], 0);
    }
  }
  if (ob->sentences && object_hooks.free_sentences) object_hooks.free_sentences(ob);
  unref_object(ob);
}

void release_destructed_objects() {
  while (object* ob = destructed_list) {
    // The head is taken off before its release, which may free it. Objects added to the list
    // meanwhile are handled by the same loop.
    destructed_list = ob->next_all;
    ob->next_all = nullptr;
    release_destructed(ob);
  }
}

void run_pending_replacements() {
  while (replace_program_record* r = pending_replacements) {
    pending_replacements = r->next;
    object* ob = r->ob;
    bring_back(ob);
    program* old_program = ob->prog;
    program* new_program = r->new_program;
    int old_count = old_program->var_count;
    int kept = new_program->var_count;
    int first = r->variable_offset;
    for (int i = 0; i < first; i++) release_value(&ob->variables[i]);
    // The new program's variables are a slice of the old ones. With 10 old variables, offset 3 and
    // 4 kept, slots 0-2 are released, 3-6 move to 0-3, and 7-9 are released. The ranges can
    // overlap, hence memmove.
    std::memmove(static_cast<void*>(ob->variables), ob->variables + first, sizeof(svalue) * size_t(kept));
    for (int i = first + kept; i < old_count; i++) release_value(&ob->variables[i]);
    // Some of these slots still hold bit copies of moved values (4-6 in the example), so they are
    // overwritten without a release; releasing them would drop references the kept slots now own.
    for (int i = kept; i < old_count; i++) put_number(&ob->variables[i], 0);
    object_bytes -= 8 * int64_t(old_count - kept);
    // The new program gets its reference before the old one is let go, so freeing the old one
    // cannot take it away.
    reference_prog(new_program, "replace_program");
    ob->prog = new_program;
    ob->flags |= O_CLONE;
    if (object_hooks.adjust_replaced_closures)
      object_hooks.adjust_replaced_closures(ob, new_program, r->function_offset, r->variable_offset);
    old_program->prog_flags &= ~PROG_REPLACE_PENDING;
    free_prog(old_program, true);
    unlink_shadow(ob);
    free_block(r);
  }
}

// --- The object dump ----------------------------------------------------------------

namespace {

using counted_blocks = std::set<const void*, std::less<const void*>, block_allocator<const void*>>;

size_t value_data_size(const svalue* v, counted_blocks* seen);

size_t array_data_size(const array* a, counted_blocks* seen) {
  // Marking the array before descending counts it once per object and also ends the recursion when
  // an array contains itself.
  if (!seen->insert(a).second) return 0;
  size_t total = sizeof(array) + sizeof(svalue) * a->size;
  for (uint32_t i = 0; i < a->size; i++) total += value_data_size(&a->item[i], seen);
  return total;
}

// What a value occupies beyond its slot. Values of kinds a variable never
// holds count nothing: the dump is a diagnostic and must not stop the driver.
size_t value_data_size(const svalue* v, counted_blocks* seen) {
  switch (v->type) {
    case T_SYMBOL:
      return sizeof(shared_string_header) + shared_string_length(v->u.string) + 1;
    case T_STRING:
      if (v->x == STRING_SHARED) return sizeof(shared_string_header) + shared_string_length(v->u.string) + 1;
      if (v->x == STRING_MALLOCED) return string_value_length(v) + 1;
      return 0;
    case T_ARRAY:
    case T_QUOTED_ARRAY:
      return array_data_size(v->u.vec, seen);
    case T_MAPPING:
      if (!seen->insert(v->u.map).second) return 0;
      // Keys and values are counted as slots only; what they refer to is not followed. Five
      // entries of width 2 give 36 bytes plus 15 slots.
      return 36 + size_t(mapping_size(v->u.map)) * sizeof(svalue) * size_t(1 + v->u.map->width);
    case T_CLOSURE:
      return 16;
    default:
      return 0;
  }
}

}  // namespace

void dumpallobj() {
  int fd = open_mudlib_file("OBJ_DUMP", MUDLIB_WRITE);
  if (fd == -1) return;
  FILE* out = fdopen(fd, "w");
  if (!out) {
    // Without a stream the descriptor still has to be closed by hand; otherwise fclose does it.
    close_checked(fd);
    return;
  }
  tell_current_user("Dumping to OBJ_DUMP ...");
  for (object* ob = obj_list; ob; ob = ob->next_all) {
    // The set starts empty for each object, so an array shared by two objects is counted in both.
    counted_blocks seen;
    long size = 92;
    int var_count = ob->prog ? ob->prog->var_count : 0;
    for (int i = 0; i < var_count; i++) size += long(8 + value_data_size(&ob->variables[i], &seen));
    // A program shared among clones is charged to the object without O_CLONE; a clone pays for it
    // only when it holds the sole reference.
    if (ob->prog && (!(ob->flags & O_CLONE) || ob->prog->ref == 1)) size += long(ob->prog->block_size);
    std::fprintf(out, "%-20s %5ld ref %2d %s %s (%ld) %s\n", ob->name, size, int(ob->ref),
                 (ob->flags & O_HEART_BEAT) ? "HB" : "  ", ob->environment ? ob->environment->name : "--", 0L,
                 ob->swap_num != -1 ? "SWAPPED" : "");
  }
  std::fclose(out);
  tell_current_user("done.\n");
}
