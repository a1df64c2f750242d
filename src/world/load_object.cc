// Creating objects: load_blueprint (compile a file and make its blueprint,
// loading inherited files first), clone_object with its "#n" names, the
// lookups by name, rename_object, and the resets that run "__INIT" and
// "reset".
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "compiler/closure.h"
#include "compiler/compile_errors.h"
#include "compiler/compiler.h"
#include "compiler/lexer.h"
#include "compiler/program.h"
#include "driver/backend.h"
#include "driver/clock.h"
#include "driver/debug_log.h"
#include "driver/heart_beat.h"
#include "driver/random.h"
#include "driver/settings.h"
#include "driver/startup.h"
#include "interpreter/calls.h"
#include "interpreter/errors.h"
#include "interpreter/registers.h"
#include "interpreter/value_stack.h"
#include "memory/allocate.h"
#include "platform/files.h"
#include "values/array.h"
#include "values/mapping.h"
#include "values/shared_string.h"
#include "world/object.h"
#include "world/object_table.h"
#include "world/wizlist.h"

namespace {

int32_t clone_counter = 0;
bool clone_counter_wrapped = false;
bool compilation_running = false;

// A name as objects carry it: no leading "/", no trailing ".c". False when
// it does not fit (longer than the object name limit).
bool normalize_name(const char* given, char (&out)[max_object_name_length + 3]) {
  while (*given == '/') given++;
  size_t n = std::strlen(given);
  if (n >= 2 && given[n - 2] == '.' && given[n - 1] == 'c') n -= 2;
  if (n > max_object_name_length) return false;
  std::memcpy(out, given, n);
  out[n] = '\0';
  return true;
}

// Whether the name ends in "#" and at least one digit (a clone's name).
bool has_clone_suffix(std::string_view name) {
  size_t i = name.size();
  while (i > 0 && name[i - 1] >= '0' && name[i - 1] <= '9') i--;
  return i < name.size() && i > 0 && name[i - 1] == '#';
}

char* private_copy(std::string_view text) {
  auto* copy = static_cast<char*>(allocate_block(text.size() + 1));
  if (!copy) raise_runtime_error("Out of memory\n");
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

void bring_back(object* ob) {
  if ((ob->flags & O_SWAPPED) && call_hooks.load_swapped_program) call_hooks.load_swapped_program(ob);
}

void restore_command_giver(object* saved) {
  command_giver = (saved && is_destructed(saved)) ? nullptr : saved;
}

// The compiler runs once at a time; the descriptor is closed however the
// compilation ends.
struct compilation_guard {
  int fd;
  compilation_guard(int descriptor) : fd(descriptor) { compilation_running = true; }
  ~compilation_guard() {
    close(fd);
    compilation_running = false;
  }
  compilation_guard(const compilation_guard&) = delete;
  compilation_guard& operator=(const compilation_guard&) = delete;
};

// Whether the program inherits a program whose blueprint is approved.
bool inherits_approved(const program* prog) {
  for (int i = 0; i < prog->inherit_count; i++) {
    const program* inherited = prog->inherit_table[i].inherited_prog;
    if (!inherited || !inherited->name) continue;
    char name[max_object_name_length + 3];
    if (!normalize_name(inherited->name, name)) continue;
    object* ob = name_table_find(name);
    if (ob && (ob->flags & O_APPROVED)) return true;
  }
  return false;
}

wiz_entry* wizlist_entry_of(const svalue* v) {
  if (v->type != T_STRING || !object_hooks.wizlist_entry_named) return nullptr;
  return object_hooks.wizlist_entry_named(v->u.string);
}

// The master's "creator_file" decides the new object's creator.
void assign_creator(object* ob) {
  object* master = current_master();
  if (!master) return;
  push_new_shared_string(ob->name);
  svalue* answer = master_apply("creator_file", 1);
  if (!answer) {
    forced_destruct(ob);
    raise_runtime_error("No function 'creator_file' in master.c!\n");
  }
  if (answer->type == T_STRING) {
    ob->wizlist_entry = ob->effective_wizlist_entry = wizlist_entry_of(answer);
    return;
  }
  if (answer->type == T_NUMBER && answer->u.number != 0) return;
  if (answer->type == T_ARRAY && answer->u.vec->size == 2) {
    ob->wizlist_entry = wizlist_entry_of(&answer->u.vec->item[0]);
    ob->effective_wizlist_entry = wizlist_entry_of(&answer->u.vec->item[1]);
    return;
  }
  forced_destruct(ob);
  raise_runtime_error("Illegal object to load.\n");
}

// Values already in a new object's variables (put there while the
// master's creator_file called into it) pass to the object: arrays and
// mappings are charged to its creator, closures are bound to it. The walk
// keeps its own list instead of recursing, and visits every array and
// mapping once, so deep nesting and cycles cannot exhaust the stack or loop.
struct hand_over_walk {
  object* ob;
  wiz_entry* owner;
  std::unordered_set<const void*> seen;
  // A value and whether it is a mapping key: a key keeps its identity (its
  // place in the mapping's order depends on it), so closures among keys
  // are not rebound.
  std::vector<std::pair<svalue*, bool>> pending;
  int32_t width = 0;  // of the mapping being walked

  void hand_over_array(array* a) {
    if (a == &null_array || !seen.insert(a).second) return;
    if (a->owner != owner) {
      uint32_t n = a->size;
      if (a->owner) a->owner->size_array = int32_t(uint32_t(a->owner->size_array) - n);
      if (owner) owner->size_array = int32_t(uint32_t(owner->size_array) + n);
      a->owner = owner;
    }
    for (uint32_t i = 0; i < a->size; i++) pending.push_back({&a->item[i], false});
  }

  void hand_over_mapping(mapping* m) {
    if (!seen.insert(m).second) return;
    change_mapping_owner(m, owner);
    width = m->width;
    walk_mapping_entries(
        m,
        [](svalue* key, svalue* values, void* context) {
          auto* walk = static_cast<hand_over_walk*>(context);
          walk->pending.push_back({key, true});
          for (int32_t i = 0; i < walk->width; i++) walk->pending.push_back({&values[i], false});
        },
        this);
  }

  void hand_over(svalue* v, bool is_key) {
    switch (v->type) {
      case T_ARRAY:
      case T_QUOTED_ARRAY:
        hand_over_array(v->u.vec);
        break;
      case T_MAPPING:
        hand_over_mapping(v->u.map);
        break;
      case T_CLOSURE:
        if (!is_key) rebind_closure(v, ob);
        break;
      default:
        break;
    }
  }
};

bool needs_hand_over(const svalue* v) {
  return v->type == T_ARRAY || v->type == T_QUOTED_ARRAY || v->type == T_MAPPING || v->type == T_CLOSURE;
}

void hand_over_variables(object* ob) {
  int count = ob->prog ? ob->prog->var_count : 0;
  int first = 0;
  while (first < count && !needs_hand_over(&ob->variables[first])) first++;
  if (first == count) return;  // the usual case: nothing but zeros
  hand_over_walk walk{ob, ob->wizlist_entry, {}, {}};
  for (int i = count - 1; i >= first; i--) walk.pending.push_back({&ob->variables[i], false});
  while (!walk.pending.empty()) {
    auto [v, is_key] = walk.pending.back();
    walk.pending.pop_back();
    walk.hand_over(v, is_key);
  }
}

// The master's "compile_object" for a name without a file. The answer must
// be a live object of the object table; anything else is a failed load.
object* object_from_master(const char* name, const char* file_name) {
  object* made = nullptr;
  if (current_master()) {
    push_new_shared_string(file_name);
    svalue* answer = master_apply("compile_object", 1);
    if (answer && answer->type == T_OBJECT && !is_destructed(answer->u.ob) && name_table_holds(answer->u.ob))
      made = answer->u.ob;
  }
  if (made) {
    object* existing = name_table_find(name);
    if (existing == made) return made;
    if (!existing) {
      name_table_remove(made);
      char* copy = private_copy(name);
      free_block(made->name);
      made->name = copy;
      name_table_insert(made);
      return made;
    }
  }
  std::fprintf(stderr, "Could not load descr for %s\n", file_name);
  raise_runtime_error("Failed to load file.\n");
}

}  // namespace

object* load_blueprint(const char* given_name, bool skip_reset, int depth) {
  object* saved_command_giver = command_giver;
  object* loader = current_object;
  while (*given_name == '/') given_name++;
  char name[max_object_name_length + 3];
  if (!normalize_name(given_name, name)) {
    std::fprintf(stderr, "Illegal pathname: %.*s\n", max_object_name_length, given_name);
    raise_runtime_error("Illegal path name.\n");
  }

  object* master = current_master();
  if (master && is_destructed(master) && object_hooks.reload_master) {
    object_hooks.reload_master();
    if (object* ob = name_table_find(name)) return ob;
  }

  size_t length = std::strlen(name);
  if (has_clone_suffix(std::string_view(name, length))) {
    std::fprintf(stderr, "Illegal file to load: %s\n", name);
    raise_runtime_error("Illegal file to load.\n");
  }

  char file_name[max_object_name_length + 3];
  std::memcpy(file_name, name, length);
  std::memcpy(file_name + length, ".c", 3);
  // The name's legality is settled before the file system is asked
  // anything, so an illegal name never reaches compile_object either.
  if (!path_is_legal(file_name)) {
    std::fprintf(stderr, "Illegal pathname: %s\n", file_name);
    raise_runtime_error("Illegal path name.\n");
  }
  struct stat st;
  if (!examine_mudlib_path(file_name, &st)) return object_from_master(name, file_name);

  if (compile_trace) std::fprintf(stderr, " compiling %s ...", file_name);
  if (compilation_running) raise_runtime_error("Compiler is busy.\n");
  int fd = open_mudlib_file(file_name, MUDLIB_READ);
  if (fd == -1) {
    std::fprintf(stderr, "%s: %s\n", file_name, std::strerror(errno));
    raise_runtime_error("Could not read the file.\n");
  }
  compile_outcome outcome;
  {
    compilation_guard guard(fd);
    outcome = compile_program_file(fd, file_name);
    if (compile_trace) std::fprintf(stderr, " done\n");
    note_compiled_lines(current_line);
  }
  // The master hears of the compile errors now that the compiler is free
  // (its log_error may load objects). With errors there is no program;
  // only a missing inherit's name must not be stranded by an error there.
  if (outcome.errors) {
    try {
      deliver_compile_error_reports();
    } catch (...) {
      if (outcome.missing_inherit) release_shared_string(outcome.missing_inherit);
      throw;
    }
  }

  if (outcome.missing_inherit) {
    if (outcome.result && outcome.result->ref == 0) {
      reference_prog(outcome.result, "load_blueprint");
      free_prog(outcome.result, true);
    }
    // On the stack, so that an error below frees it.
    push_handed_shared_string(outcome.missing_inherit);
    const char* inherited = stack_top->u.string;
    if (outcome.errors) raise_runtime_error("Error in loading object\n");
    char inherited_name[max_object_name_length + 3];
    if (normalize_name(inherited, inherited_name) && std::strcmp(inherited_name, name) == 0)
      raise_runtime_error("Illegal to inherit self.\n");
    if (depth == 0) raise_runtime_error("Too deep inheritance nesting.\n");
    object* parent = load_blueprint(inherited, false, depth - 1);
    pop_value();
    if (!parent || is_destructed(parent)) raise_runtime_error("Inheritance failed\n");
    if (object* ob = name_table_find(name)) return ob;
    return load_blueprint(name, skip_reset, depth);
  }
  if (outcome.errors || !outcome.result) {
    if (outcome.result && outcome.result->ref == 0) {
      reference_prog(outcome.result, "load_blueprint");
      free_prog(outcome.result, true);
    }
    raise_runtime_error("Error in loading object\n");
  }

  program* prog = outcome.result;
  reference_prog(prog, "load_blueprint");
  object* ob;
  try {
    ob = allocate_object(prog->var_count);
  } catch (const runtime_error_unwind&) {
    free_prog(prog, true);
    throw;
  }
  if (std::strcmp(prog->name, "std/object.c") == 0 || inherits_approved(prog)) ob->flags |= O_APPROVED;
  ob->prog = prog;
  ob->name = static_cast<char*>(allocate_block(length + 1));
  if (!ob->name) {
    free_object(ob);
    raise_runtime_error("Out of memory\n");
  }
  std::memcpy(ob->name, name, length + 1);
  ob->next_all = obj_list;
  obj_list = ob;
  name_table_insert(ob);

  assign_creator(ob);
  hand_over_variables(ob);

  if (!skip_reset) {
    current_object = (loader == &master_placeholder) ? nullptr : loader;
    try {
      run_reset(ob, 0);
    } catch (...) {
      current_object = loader;
      throw;
    }
    current_object = loader;
  }
  if (!is_destructed(ob) && defining_program("clean_up", ob)) ob->flags |= O_WILL_CLEAN_UP;
  restore_command_giver(saved_command_giver);
  if (debug_level > 1) write_debug_log("--%s loaded\n", ob->name);
  return ob;
}

object* find_loaded_object(const char* given_name) {
  char name[max_object_name_length + 3];
  if (!normalize_name(given_name, name)) return nullptr;
  object* ob = name_table_lookup(name);
  if (ob) bring_back(ob);
  return ob;
}

object* find_or_load_object(const char* given_name) {
  char name[max_object_name_length + 3];
  object* ob = normalize_name(given_name, name) ? name_table_lookup(name) : nullptr;
  if (!ob) ob = load_blueprint(given_name, false, max_inherit_depth);
  if (!ob || is_destructed(ob)) return nullptr;
  bring_back(ob);
  return ob;
}

object* clone_object(const char* given_name) {
  object* saved_command_giver = command_giver;
  object* blueprint = find_or_load_object(given_name);
  if (!blueprint) return nullptr;
  if (blueprint->environment) raise_runtime_error("Cloning a bad object !\n");
  if ((blueprint->flags & O_CLONE) && has_clone_suffix(blueprint->name))
    raise_runtime_error("Cloning a bad object !\n");
  if (blueprint->flags & O_HEART_BEAT) set_heart_beat(blueprint, 0);

  size_t base = std::strlen(blueprint->name);
  char* name = static_cast<char*>(allocate_block(base + 13));
  if (!name) raise_runtime_error("Out of memory\n");
  std::memcpy(name, blueprint->name, base);
  for (;;) {
    std::snprintf(name + base, 13, "#%d", clone_counter);
    clone_counter = int32_t(uint32_t(clone_counter) + 1);
    if (clone_counter <= 0) clone_counter_wrapped = true;
    if (!clone_counter_wrapped || !name_table_find(name)) break;
  }
  object* clone;
  try {
    clone = allocate_object(blueprint->prog->var_count);
  } catch (const runtime_error_unwind&) {
    free_block(name);
    throw;
  }
  clone->name = name;
  clone->flags |= O_CLONE | (blueprint->flags & (O_APPROVED | O_WILL_CLEAN_UP));
  clone->prog = blueprint->prog;
  reference_prog(clone->prog, "clone_object");
  clone->next_all = obj_list;
  obj_list = clone;
  name_table_insert(clone);
  clone->wizlist_entry = blueprint->wizlist_entry;
  if (!clone->wizlist_entry && current_object) clone->wizlist_entry = current_object->wizlist_entry;
  clone->effective_wizlist_entry = clone->wizlist_entry;

  run_reset(clone, 0);
  restore_command_giver(saved_command_giver);
  return is_destructed(clone) ? nullptr : clone;
}

void run_reset(object* ob, int32_t arg) {
  ob->next_reset = int32_t(driver_time + 1800 + draw_random_below(1800));
  if (arg == 0) {
    // The initialisers may be static; the object calls them itself.
    object* saved = current_object;
    current_object = ob;
    try {
      driver_apply("__INIT", ob, 0);
    } catch (...) {
      current_object = saved;
      throw;
    }
    current_object = saved;
    if (is_destructed(ob)) return;
  }
  push_number(arg);
  driver_apply("reset", ob, 1);
  if (!is_destructed(ob)) ob->flags |= O_RESET_STATE;
}

void rename_object(object* ob, const char* given_name) {
  char name[max_object_name_length + 3];
  if (!normalize_name(given_name, name)) raise_runtime_error("Illegal name to rename_object: '%s'.\n", given_name);
  if (has_clone_suffix(name)) raise_runtime_error("Illegal name to rename_object: '%s'.\n", name);
  object* master = current_master();
  if (master && is_destructed(master) && object_hooks.reload_master) {
    object_hooks.reload_master();
    master = current_master();
  }
  if (master && ob == master) raise_runtime_error("Attempt to rename the master object\n");
  if (master && privilege_violation_with_text("rename_object", ob, name) == 0) return;
  if (name_table_find(name)) raise_runtime_error("Attempt to rename to object '%s'\n", name);
  char* copy = private_copy(name);
  name_table_remove(ob);
  free_block(ob->name);
  ob->name = copy;
  name_table_insert(ob);
}
